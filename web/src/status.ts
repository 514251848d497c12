// The status screen: overall health, the poll loops, adapters and sinks.
import type { HealthReply, StatusReply } from "./types";

type Value = string | number | boolean | null;

function table(headers: string[], rows: Value[][]): HTMLTableElement {
  const t = document.createElement("table");
  const head = t.createTHead().insertRow();
  for (const h of headers) {
    const th = document.createElement("th");
    th.textContent = h;
    head.appendChild(th);
  }
  const body = t.createTBody();
  for (const row of rows) {
    const tr = body.insertRow();
    for (const value of row) tr.insertCell().textContent = value === null ? "—" : String(value);
  }
  return t;
}

function fact(label: string, value: string): HTMLElement {
  const div = document.createElement("div");
  div.className = "fact";
  const name = document.createElement("span");
  name.textContent = label;
  const shown = document.createElement("strong");
  shown.textContent = value;
  div.append(name, shown);
  return div;
}

function heading(level: "h2" | "h3", text: string): HTMLElement {
  const h = document.createElement(level);
  h.textContent = text;
  return h;
}

export function renderStatus(view: HTMLElement, health: HealthReply, status: StatusReply): void {
  const section = document.createElement("section");
  section.id = "status";
  const title = heading("h2", status.name);
  const badge = document.createElement("span");
  badge.id = "health";
  badge.className = `badge ${health.status}`;
  badge.textContent = health.status;
  title.append(" ", badge);

  const facts = document.createElement("div");
  facts.className = "facts";
  const queue = status.push_queue;
  facts.append(
    fact("Running", status.running ? "yes" : "no"),
    fact("Poll loops", status.poller_alive ? "alive" : "degraded"),
    fact("Adapters", String(status.adapters)),
    fact("Buffered", String(status.buffer_size)),
    fact("Push queue", queue.enabled ? `${queue.depth ?? 0} (${queue.level})` : "off"),
    fact("Flow version", status.engine ? String(status.engine.flow_version) : "not running"),
    fact("High availability", status.ha.enabled ? String(status.ha.role) : "off"),
  );

  const adapters = table(
    ["Adapter", "Type", "Connected", "Last read", "Values", "Last error"],
    status.adapter_details.map((a) => [a.id, a.type, a.connected, a.last_read, a.data_points, a.last_error]),
  );
  const sinks = table(
    ["Sink", "Connected", "Published", "Dropped", "Blocked", "Backlog", "Last error"],
    status.sinks.map((s) => [s.name, s.connected, s.published, s.dropped, s.blocked, s.backlog, s.last_error]),
  );
  const checked = document.createElement("p");
  checked.className = "muted";
  checked.textContent = `Checked ${health.timestamp}`;
  section.append(title, facts, heading("h3", "Adapters"), adapters, heading("h3", "Sinks"), sinks, checked);
  view.replaceChildren(section);
}
