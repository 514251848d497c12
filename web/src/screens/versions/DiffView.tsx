// What changed from one version to another: a sentence of counts, then the
// nodes, connections, flow tabs, document settings and definitions that
// differ, each setting change on a line of its own.
import type { ReactNode } from "react";
import { changeLines, edgeText, layoutNote, summaryText } from "./diff";
import type { FieldChange, NodeSummary, VersionDiff } from "./types";

function ChangeList({ changes }: { changes: FieldChange[] }) {
  const lines = changeLines(changes);
  const layout = layoutNote(changes);
  return (
    <ul className="change-lines">
      {lines.map((line) => (
        <li key={line.path}>
          <code>{line.path}</code>{" "}
          {line.what === "set" ? (
            <>
              set to <span className="to">{line.to}</span>
            </>
          ) : line.what === "cleared" ? (
            <>
              removed (was <span className="from">{line.from}</span>)
            </>
          ) : (
            <>
              <span className="from">{line.from}</span> → <span className="to">{line.to}</span>
            </>
          )}
        </li>
      ))}
      {layout && <li className="muted">{layout}</li>}
    </ul>
  );
}

function nodeName(node: NodeSummary): string {
  const label = node.label && node.label !== node.id ? `${node.label} (${node.id})` : node.id;
  return `${label}, ${node.type || "node"}${node.flow ? ` in flow ${node.flow}` : ""}`;
}

function Group({ title, items, id }: { title: string; items: ReactNode[]; id?: string }) {
  if (items.length === 0) return null;
  return (
    <div className="diff-group" id={id}>
      <h4>{title}</h4>
      <ul>{items}</ul>
    </div>
  );
}

function names(list: string[], what: string) {
  return list.map((name) => <li key={`${what}-${name}`}>{name}</li>);
}

// `toLabel` names the newer side when it is no recorded version (a promotion).
export function DiffView({ diff, toLabel }: { diff: VersionDiff; toLabel?: string }) {
  const { nodes, edges, flows } = diff;
  return (
    <div id="version-diff" className="version-diff">
      <h3>
        Changes from version {diff.from} to {toLabel ?? `version ${diff.to}`}
      </h3>
      <p id="diff-summary">{summaryText(diff.summary, diff.identical, diff.doc.length)}</p>
      <Group
        title="Nodes added"
        id="diff-nodes-added"
        items={nodes.added.map((n) => <li key={n.id}>{nodeName(n)}</li>)}
      />
      <Group
        title="Nodes removed"
        id="diff-nodes-removed"
        items={nodes.removed.map((n) => <li key={n.id}>{nodeName(n)}</li>)}
      />
      <Group
        title="Nodes changed"
        id="diff-nodes-changed"
        items={nodes.changed.map((n) => (
          <li key={n.id}>
            {nodeName(n)}
            {n.layout_only && <span className="muted"> (layout only)</span>}
            <ChangeList changes={n.changes} />
          </li>
        ))}
      />
      <Group
        title="Connections added"
        id="diff-edges-added"
        items={edges.added.map((e) => <li key={edgeText(e)}>{edgeText(e)}</li>)}
      />
      <Group
        title="Connections removed"
        id="diff-edges-removed"
        items={edges.removed.map((e) => <li key={edgeText(e)}>{edgeText(e)}</li>)}
      />
      <Group
        title="Connections changed"
        items={edges.changed.map((e) => (
          <li key={e.id || edgeText(e)}>
            {edgeText(e)}
            <ChangeList changes={e.changes} />
          </li>
        ))}
      />
      <Group title="Flow tabs added" items={names(flows.added, "flow-added")} />
      <Group title="Flow tabs removed" items={names(flows.removed, "flow-removed")} />
      <Group
        title="Flow tabs changed"
        items={flows.changed.map((f) => (
          <li key={f.id}>
            {f.id}
            <ChangeList changes={f.changes} />
          </li>
        ))}
      />
      {diff.doc.length > 0 && (
        <div className="diff-group">
          <h4>Document settings changed</h4>
          <ChangeList changes={diff.doc} />
        </div>
      )}
      <Group title="Event types added" items={names(diff.catalogue.added, "cat-added")} />
      <Group title="Event types removed" items={names(diff.catalogue.removed, "cat-removed")} />
      <Group title="Event types changed" items={names(diff.catalogue.changed, "cat-changed")} />
      <Group title="Lookup tables added" items={names(diff.lookups.added, "lk-added")} />
      <Group title="Lookup tables removed" items={names(diff.lookups.removed, "lk-removed")} />
      <Group title="Lookup tables changed" items={names(diff.lookups.changed, "lk-changed")} />
    </div>
  );
}
