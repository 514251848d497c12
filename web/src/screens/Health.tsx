// Health and status: overall health and readiness, the sources and their
// poll loops, the flow engine's lanes, the push queue, the sinks, high
// availability and the OPC UA server; refreshed every few seconds.
import type { HealthReply } from "../api/types";
import { AsyncView, ErrorText } from "../ui/States";
import { Table } from "../ui/Table";
import { useApi } from "../ui/useApi";
import { localTime } from "../ui/time";
import { EnginePanel } from "./health/EnginePanel";
import { count, Fact } from "./health/Fact";
import { haRoleText, HaPanel } from "./health/HaPanel";
import { opcuaText, OpcuaPanel } from "./health/OpcuaPanel";
import { sinkUse } from "./health/outcomes";
import { PushPanel } from "./health/PushPanel";
import { SiemPanel } from "./health/SiemPanel";
import type { FullStatus, PollerStatus, ReadyReply, SiemStatus } from "./health/types";
import "./health/health.css";

const POLL_MS = 3000;

function pollText(p: PollerStatus | undefined, alive: boolean): string {
  if (!p) return alive ? "alive" : "degraded";
  if (p.stalled.length > 0) return `stalled: ${p.stalled.join(", ")}`;
  return alive ? "alive" : "restarting after a crash";
}

// A source added at run time runs as the adapter "rt:{key}"; it is shown by
// the key the Sources screen and the sources routes use.
function sourceLabel(adapter: string): string {
  return adapter.startsWith("rt:") ? `${adapter.slice(3)} (added at run time)` : adapter;
}

export default function Health() {
  const health = useApi<HealthReply>("/api/health", POLL_MS);
  const ready = useApi<ReadyReply>("/api/ready", POLL_MS);
  const status = useApi<FullStatus>("/api/status", POLL_MS);
  const siem = useApi<SiemStatus>("/api/siem/status", POLL_MS);
  return (
    <section id="status">
      <ErrorText error={health.error} doing="check the service's health" />
      <AsyncView loaded={status} what="the status">
        {(s) => {
          const queue = s.push_queue;
          const poller = s.poller_status;
          return (
            <>
              <h2>
                {s.name}{" "}
                {health.data && (
                  <span id="health" className={`badge ${health.data.status}`}>
                    {health.data.status}
                  </span>
                )}
              </h2>
              <div className="facts">
                <Fact label="Running" id="running-fact" value={s.running ? "yes" : "no"} warn={!s.running} />
                <Fact label="Ready for traffic" id="ready-fact" value={ready.data ? (ready.data.ready ? "yes" : "no") : "—"} />
                <Fact label="Poll loops" id="poll-fact" value={pollText(poller, s.poller_alive)} warn={!s.poller_alive} />
                {poller && poller.panics > 0 && <Fact label="Poll loop crashes" value={count(poller.panics)} warn />}
                <Fact label="Machine sources" value={count(s.adapters)} />
                <Fact
                  label="Push queue"
                  id="push-queue-fact"
                  value={queue.enabled ? `${count(queue.depth ?? 0)} waiting (${queue.level})` : "off"}
                  warn={queue.enabled && queue.level !== "ok"}
                />
                <Fact label="High availability" id="ha-role" value={haRoleText(s.ha, ready.data)} />
                <Fact label="OPC UA server" id="opcua-fact" value={opcuaText(s.opcua_server)} />
              </div>
              {poller?.last_panic && (
                <p className="error note" id="last-panic">
                  Last poll loop crash: {poller.last_panic}
                </p>
              )}

              <section className="panel" id="sources-panel">
                <h3>Machine sources</h3>
                {s.adapter_details.length === 0 ? (
                  <p className="muted">No machine sources are configured.</p>
                ) : (
                  <Table
                    id="sources-table"
                    rowKey={(a) => a.id}
                    rows={s.adapter_details}
                    columns={[
                      { title: "Source", cell: (a) => sourceLabel(a.id) },
                      { title: "Kind", cell: (a) => a.type },
                      { title: "Connected", cell: (a) => a.connected },
                      { title: "Last read", cell: (a) => localTime(a.last_read) },
                      { title: "Values read", cell: (a) => count(a.data_points) },
                      { title: "Last error", cell: (a) => a.last_error },
                    ]}
                  />
                )}
              </section>

              <EnginePanel engine={s.engine} />
              <PushPanel queue={queue} inMemory={s.buffer_size} />

              <section className="panel" id="sinks-panel">
                <h3>Sinks</h3>
                {s.sinks.length === 0 ? (
                  <p className="muted">No sink is configured or used by the flow.</p>
                ) : (
                  <Table
                    id="sinks-table"
                    rowKey={(k) => k.name}
                    rows={s.sinks}
                    columns={[
                      { title: "Sink", cell: (k) => k.name },
                      { title: "Used by", cell: (k) => sinkUse(k.nodes) },
                      { title: "Connected", cell: (k) => k.connected },
                      { title: "Delivered", cell: (k) => count(k.published) },
                      { title: "Dropped or failed", cell: (k) => count(k.dropped) },
                      { title: "Held back", cell: (k) => count(k.blocked) },
                      { title: "Waiting", cell: (k) => (k.backlog === null ? null : count(k.backlog)) },
                      { title: "Last error", cell: (k) => k.last_error },
                    ]}
                  />
                )}
                <p className="muted note">
                  The local store and the live hub count what their sink nodes delivered and failed; a failed record is
                  dead-lettered unless its node says otherwise.
                </p>
              </section>

              <HaPanel ha={s.ha} ready={ready.data} />
              <OpcuaPanel server={s.opcua_server} />
              {siem.data && <SiemPanel siem={siem.data} />}
              {health.data && <p className="muted">Checked {localTime(health.data.timestamp)}; refreshed every {POLL_MS / 1000} s.</p>}
            </>
          );
        }}
      </AsyncView>
    </section>
  );
}
