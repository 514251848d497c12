// The live flow's own source nodes: what each takes in (a schedule runs in
// the flow itself, without any source on the list above) and which nodes
// it feeds.
import { Link } from "../../app/router";
import { ADD_SOURCE_PARAM } from "../designer/sourceOffer";
import { Table } from "../../ui/Table";
import type { FlowFeed } from "./flowFeeds";

export function FlowSources({ feeds, version }: { feeds: FlowFeed[]; version: number | null }) {
  return (
    <section className="panel" id="flow-sources">
      <h3>Sources of the live flow{version !== null ? ` (version ${version})` : ""}</h3>
      {feeds.length === 0 ? (
        <p className="muted">
          The live flow has no source node, so no record enters it. Add one in <Link to="/flows">Flows</Link>.
        </p>
      ) : (
        <Table
          id="flow-sources-table"
          rowKey={(f) => f.nodeId}
          rows={feeds}
          columns={[
            { title: "Source node", cell: (f) => <span id={`flow-source-${f.nodeId}`}>{f.name}</span> },
            { title: "Records from", cell: (f) => <code>{f.match}</code> },
            { title: "Runs", cell: (f) => (f.cron ? `on the schedule ${f.cron}` : "when records arrive") },
            { title: "Feeds", cell: (f) => (f.feeds.length ? f.feeds.join(", ") : "nothing yet: its output is not wired") },
          ]}
        />
      )}
    </section>
  );
}

// What a source's row says about where its records go.
export function FeedsCell({ nodes, sourceKey }: { nodes: FlowFeed[]; sourceKey: string }) {
  if (nodes.length > 0) return <>{nodes.map((n) => n.name).join(", ")}</>;
  return (
    <span className="warn-text">
      no flow node takes its records:{" "}
      <Link to={`/flows?${ADD_SOURCE_PARAM}=${encodeURIComponent(sourceKey)}`} id={`add-source-node-${sourceKey}`}>
        add a source node for it in the designer
      </Link>
    </span>
  );
}
