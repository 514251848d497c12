// The sinks: what each delivered, failed, held back and still has waiting,
// and which sink nodes of the live flow use it.
import { Table } from "../../ui/Table";
import { count } from "./Fact";
import { sinkUse } from "./outcomes";
import type { FullStatus } from "./types";

export function SinksPanel({ sinks }: { sinks: FullStatus["sinks"] }) {
  return (
    <section className="panel" id="sinks-panel">
      <h3>Sinks</h3>
      {sinks.length === 0 ? (
        <p className="muted">No sink is configured or used by the flow.</p>
      ) : (
        <Table
          id="sinks-table"
          rowKey={(k) => k.name}
          rows={sinks}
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
  );
}
