// One node on the canvas: its kind and id, an input port on the left, its
// output ports on the right, its findings and who else has it selected.
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { worst, type CardNode } from "./graph";

export function NodeCard({ data, selected }: NodeProps<CardNode>) {
  const severity = worst(data.findings);
  const label = typeof data.node.label === "string" && data.node.label.trim() ? data.node.label : data.node.id;
  const ring = data.peers[0]?.color;
  return (
    <div
      className={`node-card${selected ? " selected" : ""}${severity ? ` finding-${severity}` : ""}`}
      data-kind={data.node.type}
      style={ring ? { boxShadow: `0 0 0 3px ${ring}` } : undefined}
      title={data.findings.map((f) => f.message).join("\n") || undefined}
    >
      {data.inputs > 0 && <Handle type="target" position={Position.Left} id="in" />}
      <div className="node-kind">{data.title}</div>
      <div className="node-label">{label}</div>
      {severity && (
        <span className={`node-findings ${severity}`}>
          {data.findings.length} {data.findings.length === 1 ? "problem" : "problems"}
        </span>
      )}
      {data.peers.length > 0 && (
        <div className="node-peers">
          {data.peers.map((p) => (
            <span key={p.name} style={{ background: p.color }}>
              {p.name}
            </span>
          ))}
        </div>
      )}
      {data.outputs.map((port, i) => (
        <Handle
          key={port}
          type="source"
          position={Position.Right}
          id={port}
          style={{ top: `${((i + 1) * 100) / (data.outputs.length + 1)}%` }}
          title={port === "out" ? "output" : `output "${port}"`}
        >
          {data.outputs.length > 1 && <span className="port-name">{port}</span>}
        </Handle>
      ))}
    </div>
  );
}
