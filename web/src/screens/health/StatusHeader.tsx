// The top of the status screen: the service's name with its health, and one
// row of the figures that say at a glance whether it is working.
import type { HealthReply } from "../../api/types";
import { count, Fact } from "./Fact";
import { haRoleText } from "./HaPanel";
import { opcuaText } from "./OpcuaPanel";
import type { FullStatus, PollerStatus, ReadyReply } from "./types";

function pollText(p: PollerStatus | undefined, alive: boolean): string {
  if (!p) return alive ? "alive" : "degraded";
  if (p.stalled.length > 0) return `stalled: ${p.stalled.join(", ")}`;
  return alive ? "alive" : "restarting after a crash";
}

export function StatusHeader({ status: s, health, ready }: { status: FullStatus; health: HealthReply | null; ready: ReadyReply | null }) {
  const queue = s.push_queue;
  const poller = s.poller_status;
  return (
    <>
      <h2>
        {s.name}{" "}
        {health && (
          <span id="health" className={`badge ${health.status}`}>
            {health.status}
          </span>
        )}
      </h2>
      <div className="facts">
        <Fact label="Running" id="running-fact" value={s.running ? "yes" : "no"} warn={!s.running} />
        <Fact label="Ready for traffic" id="ready-fact" value={ready ? (ready.ready ? "yes" : "no") : "—"} />
        <Fact label="Poll loops" id="poll-fact" value={pollText(poller, s.poller_alive)} warn={!s.poller_alive} />
        {poller && poller.panics > 0 && <Fact label="Poll loop crashes" value={count(poller.panics)} warn />}
        <Fact label="Machine sources" value={count(s.adapters)} />
        <Fact
          label="Push queue"
          id="push-queue-fact"
          value={queue.enabled ? `${count(queue.depth ?? 0)} waiting (${queue.level})` : "off"}
          warn={queue.enabled && queue.level !== "ok"}
        />
        <Fact label="High availability" id="ha-role" value={haRoleText(s.ha, ready)} />
        <Fact label="OPC UA server" id="opcua-fact" value={opcuaText(s.opcua_server)} />
      </div>
      {poller?.last_panic && (
        <p className="error note" id="last-panic">
          Last poll loop crash: {poller.last_panic}
        </p>
      )}
    </>
  );
}
