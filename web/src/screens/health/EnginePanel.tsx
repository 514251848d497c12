// The flow engine: which flow version runs, what its lanes hold and have
// done, how long each kind of node takes, and each webhook's deliveries.
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { count, Fact, millis } from "./Fact";
import { recordOutcomes } from "./outcomes";
import type { EngineSummary } from "./types";

export function EnginePanel({ engine }: { engine: EngineSummary | null }) {
  if (!engine) {
    return (
      <section className="panel" id="engine-panel">
        <h3>Flow engine</h3>
        <p className="muted">The flow engine is not running yet.</p>
      </section>
    );
  }
  const s = engine.stats;
  const timed = Object.entries(s.node_latency).filter(([, b]) => b.count > 0);
  const outcome = recordOutcomes(engine);
  const stopped = s.deadline_kills + s.step_limit_kills;
  return (
    <section className="panel" id="engine-panel">
      <h3>Flow engine</h3>
      <div className="facts">
        <Fact label="Flow version" id="flow-version" value={String(engine.flow_version)} />
        <Fact label="Waiting in lanes" id="lanes-queued" value={count(s.queue_depth)} />
        <Fact label="Records taken in" value={count(s.enqueued)} hint="handed to the flow by its sources" />
        <Fact
          label="Runs finished"
          id="runs-finished"
          value={count(s.completed)}
          hint="records taken in that ran to their end; what reached each sink is in the Sinks table"
        />
        <Fact
          label="Dead-lettered"
          id="engine-dead-lettered"
          value={count(outcome.deadLettered)}
          hint="failed, kept on the Dead letters screen for a replay"
        />
        {outcome.errorRouted > 0 && <Fact label="Sent to an error output" value={count(outcome.errorRouted)} hint="failed, handled by the flow" />}
        <Fact
          label="Dropped"
          id="engine-drops"
          value={count(outcome.dropped)}
          warn={outcome.dropped > 0}
          hint="failed and kept nowhere, or left for the source to send again"
        />
        <Fact label="Node failures" value={count(s.node_failures)} warn={s.node_failures > 0} hint="each failed record, however it ended" />
        <Fact label="Node time-outs" value={count(s.node_timeouts)} warn={s.node_timeouts > 0} />
        <Fact label="Stopped at the deadline" value={count(stopped)} warn={stopped > 0} />
        <Fact label="Refused: sink full" value={count(s.backpressured)} warn={s.backpressured > 0} />
        <Fact label="No route matched" value={count(s.unrouted)} hint="records no source node of the flow matches" />
      </div>
      <p className="muted note">
        Each record may take at most {(engine.caps.total_deadline_ms / 1000).toLocaleString()} s and {count(engine.caps.max_node_steps)} node steps.
      </p>
      {timed.length > 0 && (
        <Table
          id="node-times"
          rowKey={([kind]) => kind}
          rows={timed}
          columns={[
            { title: "Node kind", cell: ([kind]) => kind },
            { title: "Runs", cell: ([, b]) => count(b.count) },
            { title: "Average time", cell: ([, b]) => millis(b.avg_us) },
            { title: "Longest time", cell: ([, b]) => millis(b.max_us) },
          ]}
        />
      )}
      {engine.webhooks.length > 0 && (
        <>
          <h4>Webhooks</h4>
          <Table
            id="webhooks"
            rowKey={(h) => h.name}
            rows={engine.webhooks}
            columns={[
              { title: "Webhook", cell: (h) => h.path },
              { title: "Received", cell: (h) => count(h.received) },
              { title: "Accepted", cell: (h) => count(h.accepted) },
              { title: "Refused", cell: (h) => count(h.bad_signature + h.ip_denied + h.too_large + h.bad_body + h.backpressured) },
              { title: "Last accepted", cell: (h) => localTime(h.last_accept) },
              { title: "Last refusal", cell: (h) => h.last_reject },
            ]}
          />
        </>
      )}
    </section>
  );
}
