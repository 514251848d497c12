// The read-only OPC UA server: where clients connect, how many are
// connected and what it publishes.
import { count, Fact } from "./Fact";
import type { OpcuaServerStatus } from "./types";

export function opcuaText(server: OpcuaServerStatus | undefined): string {
  if (!server || !server.enabled) return "off";
  return `running, ${count(server.sessions ?? 0)} client(s)`;
}

export function OpcuaPanel({ server }: { server: OpcuaServerStatus | undefined }) {
  if (!server?.enabled) return null;
  return (
    <section className="panel" id="opcua-panel">
      <h3>OPC UA server</h3>
      <div className="facts">
        <Fact label="Address" id="opcua-endpoint" value={server.endpoint ?? "—"} />
        <Fact label="Connected clients" value={count(server.sessions)} />
        <Fact label="Machines" value={count(server.devices)} />
        <Fact label="Values published" value={count(server.variables)} />
        <Fact label="Records taken in" value={count(server.records)} />
        <Fact label="Records missed (fell behind)" value={count(server.lagged_records)} warn={(server.lagged_records ?? 0) > 0} />
        <Fact label="Not published (over the limits)" value={count(server.skipped)} warn={(server.skipped ?? 0) > 0} />
        <Fact label="Security" value={server.security_policies?.join(", ") || "—"} />
        <Fact label="Anonymous clients" value={server.anonymous ? "allowed" : "not allowed"} />
      </div>
      {server.loopback_only && <p className="muted note">Only programs on this computer can connect.</p>}
    </section>
  );
}
