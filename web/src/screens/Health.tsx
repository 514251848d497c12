// Health and status: overall health, the flow engine's lanes, the push
// queue, high availability, the OPC UA server, adapters and sinks; refreshed
// every few seconds.
import type { HealthReply, StatusReply } from "../api/types";
import { AsyncView, ErrorText } from "../ui/States";
import { Table } from "../ui/Table";
import { useApi } from "../ui/useApi";

const POLL_MS = 3000;

interface EngineStatus {
  flow_version: number;
  drops: number;
  stats?: { queue_depth: number; enqueued: number; completed: number; node_failures: number; backpressured: number };
}

function Fact({ label, value, id }: { label: string; value: string; id?: string }) {
  return (
    <div className="fact">
      <span>{label}</span>
      <strong id={id}>{value}</strong>
    </div>
  );
}

function opcuaText(server: StatusReply["opcua_server"]): string {
  if (!server || !server.enabled) return "off";
  const sessions = typeof server.sessions === "number" ? `, ${server.sessions} session(s)` : "";
  return `${server.running === false ? "stopped" : "running"}${sessions}`;
}

export default function Health() {
  const health = useApi<HealthReply>("/api/health", POLL_MS);
  const status = useApi<StatusReply>("/api/status", POLL_MS);
  return (
    <section id="status">
      <ErrorText error={health.error} doing="check the service's health" />
      <AsyncView loaded={status} what="the status">
        {(s) => {
          const engine = s.engine as EngineStatus | null;
          const queue = s.push_queue;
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
                <Fact label="Running" value={s.running ? "yes" : "no"} />
                <Fact label="Poll loops" value={s.poller_alive ? "alive" : "degraded"} />
                <Fact label="Adapters" value={String(s.adapters)} />
                <Fact label="Buffered" value={String(s.buffer_size)} />
                <Fact label="Push queue" id="push-queue-fact" value={queue.enabled ? `${queue.depth ?? 0} (${queue.level})` : "off"} />
                <Fact label="Flow version" value={engine ? String(engine.flow_version) : "not running"} />
                {engine?.stats && <Fact label="Lanes: queued" value={String(engine.stats.queue_depth)} />}
                {engine?.stats && <Fact label="Records done" value={`${engine.stats.completed} of ${engine.stats.enqueued}`} />}
                {engine?.stats && <Fact label="Node failures" value={String(engine.stats.node_failures)} />}
                <Fact label="High availability" id="ha-role" value={s.ha.enabled ? String(s.ha.role) : "off"} />
                <Fact label="OPC UA server" id="opcua-fact" value={opcuaText(s.opcua_server)} />
              </div>
              <h3>Adapters</h3>
              {s.adapter_details.length === 0 ? (
                <p className="muted">No adapters are configured.</p>
              ) : (
                <Table
                  rowKey={(a) => a.id}
                  rows={s.adapter_details}
                  columns={[
                    { title: "Adapter", cell: (a) => a.id },
                    { title: "Type", cell: (a) => a.type },
                    { title: "Connected", cell: (a) => a.connected },
                    { title: "Last read", cell: (a) => a.last_read },
                    { title: "Values", cell: (a) => a.data_points },
                    { title: "Last error", cell: (a) => a.last_error },
                  ]}
                />
              )}
              <h3>Sinks</h3>
              {s.sinks.length === 0 ? (
                <p className="muted">No sinks are configured.</p>
              ) : (
                <Table
                  rowKey={(k) => k.name}
                  rows={s.sinks}
                  columns={[
                    { title: "Sink", cell: (k) => k.name },
                    { title: "Connected", cell: (k) => k.connected },
                    { title: "Published", cell: (k) => k.published },
                    { title: "Dropped", cell: (k) => k.dropped },
                    { title: "Blocked", cell: (k) => k.blocked },
                    { title: "Backlog", cell: (k) => k.backlog },
                    { title: "Last error", cell: (k) => k.last_error },
                  ]}
                />
              )}
              {health.data && <p className="muted">Checked {health.data.timestamp}</p>}
            </>
          );
        }}
      </AsyncView>
    </section>
  );
}
