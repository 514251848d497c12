// The machine sources: one row per source with its connection and its last
// read.
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { count } from "./Fact";
import type { FullStatus } from "./types";

// A source added at run time runs as the adapter "rt:{key}"; it is shown by
// the key the Sources screen and the sources routes use.
function sourceLabel(adapter: string): string {
  return adapter.startsWith("rt:") ? `${adapter.slice(3)} (added at run time)` : adapter;
}

export function SourcesPanel({ sources }: { sources: FullStatus["adapter_details"] }) {
  return (
    <section className="panel" id="sources-panel">
      <h3>Machine sources</h3>
      {sources.length === 0 ? (
        <p className="muted">No machine sources are configured.</p>
      ) : (
        <Table
          id="sources-table"
          rowKey={(a) => a.id}
          rows={sources}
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
  );
}
