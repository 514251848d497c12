// The findings of the last validation, each leading to its node or edge:
// errors stop a deploy, warnings are worth a look.
import type { Finding, PlacedFindings } from "./findings";
import "./panels.css";

interface Row {
  finding: Finding;
  target: { node?: string; edge?: string };
}

// Errors before warnings; within each, the flow's own findings first, then
// nodes and edges in the order the checker reported them.
function rows(findings: PlacedFindings): Row[] {
  const all: Row[] = [
    ...findings.general.map((finding) => ({ finding, target: {} })),
    ...[...findings.nodes].flatMap(([node, list]) => list.map((finding) => ({ finding, target: { node } }))),
    ...[...findings.edges].flatMap(([edge, list]) => list.map((finding) => ({ finding, target: { edge } }))),
  ];
  const rank = (r: Row) => (r.finding.severity === "error" ? 0 : 1);
  return all.sort((a, b) => rank(a) - rank(b));
}

export function ProblemsPanel({
  findings,
  onSelect,
}: {
  findings: PlacedFindings | null;
  onSelect: (target: { node?: string; edge?: string }) => void;
}) {
  if (findings === null) {
    return (
      <section id="problems" className="problems">
        <h3>Problems</h3>
        <p className="muted">Press Validate to check the flow before you deploy it.</p>
      </section>
    );
  }
  const list = rows(findings);
  const errors = list.filter((r) => r.finding.severity === "error").length;
  const warnings = list.length - errors;
  return (
    <section id="problems" className="problems">
      <h3>Problems</h3>
      {list.length === 0 ? (
        <p className="empty muted" id="problems-none">
          No problems found: the flow can be deployed.
        </p>
      ) : (
        <>
          <p className="muted" id="problems-count">
            {errors} {errors === 1 ? "error" : "errors"}
            {errors > 0 ? " (the flow cannot be deployed until they are fixed)" : ""}, {warnings} {warnings === 1 ? "warning" : "warnings"}
          </p>
          <ul>
            {list.map((r, i) => (
              <li key={i} className="finding" data-node={r.target.node} data-edge={r.target.edge} data-severity={r.finding.severity}>
                <span className={`severity ${r.finding.severity === "error" ? "error" : "warning"}`}>{r.finding.severity === "error" ? "Error" : "Warning"}</span>
                {r.target.node !== undefined && (
                  <button type="button" onClick={() => onSelect({ node: r.target.node })} title="Show this node">
                    node {r.target.node}
                  </button>
                )}
                {r.target.edge !== undefined && (
                  <button type="button" onClick={() => onSelect({ edge: r.target.edge })} title="Show this wire">
                    wire {r.target.edge}
                  </button>
                )}
                <span className="message">{r.finding.message}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
