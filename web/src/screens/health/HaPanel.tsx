// High availability: whether this node is the one serving, who holds the
// lease, and how the lease has been kept.
import { localTime, localTimeOr } from "../../ui/time";
import { count, Fact } from "./Fact";
import type { HaStatus, ReadyReply } from "./types";

export function haRoleText(ha: HaStatus, ready: ReadyReply | null): string {
  if (!ha.enabled) return "off";
  // The readiness check tells a node that holds the lease but is still
  // starting apart from one that serves.
  if (ready?.role === "promoting") return "taking over";
  if (ha.role === "active") return ha.serving ? "active" : "taking over";
  return "standby";
}

export function HaPanel({ ha, ready }: { ha: HaStatus; ready: ReadyReply | null }) {
  if (!ha.enabled) return null;
  return (
    <section className="panel" id="ha-panel">
      <h3>High availability</h3>
      <div className="facts">
        <Fact label="This node" value={`${ha.node_id} (${haRoleText(ha, ready)})`} />
        <Fact label="Lease holder" value={ha.leader ?? "nobody"} warn={!ha.leader} />
        <Fact label="Lease kept in" value={ha.backend ?? "—"} />
        <Fact label="Lease" value={`${ha.lease_ttl_secs} s, renewed every ${ha.renew_secs} s`} />
        <Fact label="Last renewal" value={localTimeOr(ha.last_renew_ms, "never")} />
        <Fact label="In this role since" value={localTime(ha.since_ms)} />
        <Fact label="Take-overs" value={count(ha.takeovers)} />
        <Fact label="Leases lost" value={count(ha.demotions)} warn={(ha.demotions ?? 0) > 0} />
      </div>
      {ha.last_error && (
        <p className="error note" id="ha-error">
          Last problem: {ha.last_error}
        </p>
      )}
    </section>
  );
}
