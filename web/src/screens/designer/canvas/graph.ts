// The draft's nodes and connections of one flow tab as the canvas draws
// them, with each node's ports, its findings and the other editors who have
// it selected.
import type { Edge, Node } from "@xyflow/react";
import { kindOf } from "../kinds";
import type { EdgeEntity, FlowDocument, NodeEntity } from "../model";
import type { Finding, PlacedFindings } from "../panels/findings";
import type { Peer } from "../collab/messages";

export interface PeerMark {
  name: string;
  color: string;
}

export interface CardData extends Record<string, unknown> {
  node: NodeEntity;
  title: string; // the kind's name, or the raw type of an unknown kind
  inputs: number;
  outputs: string[];
  findings: Finding[];
  peers: PeerMark[];
}

export type CardNode = Node<CardData, "card">;

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export const portOf = (edge: EdgeEntity) => (typeof edge.from_port === "string" ? edge.from_port : "out");

// Nodes of the flow tab; a node of an unknown kind gets one input and the
// ports its connections use, so that every connection has ends to draw.
export function cardNodes(doc: FlowDocument, flowId: string, findings: PlacedFindings | null, peers: Peer[]): CardNode[] {
  const usedPorts = new Map<string, Set<string>>();
  for (const edge of doc.edges) {
    if (!usedPorts.has(edge.from)) usedPorts.set(edge.from, new Set());
    usedPorts.get(edge.from)!.add(portOf(edge));
  }
  const marks = peerMarks(peers);
  return doc.nodes
    .filter((n) => (n.flow ?? flowId) === flowId)
    .map((node, index) => {
      const kind = kindOf(node.type);
      const outputs = [...(kind?.outputs ?? ["out"])];
      for (const port of usedPorts.get(node.id) ?? []) if (!outputs.includes(port)) outputs.push(port);
      return {
        id: node.id,
        type: "card",
        position: { x: num(node.x, 80 + 40 * index), y: num(node.y, 80 + 40 * index) },
        data: {
          node,
          title: kind?.label ?? node.type,
          inputs: kind?.inputs ?? 1,
          outputs,
          findings: findings?.nodes.get(node.id) ?? [],
          peers: marks.get(node.id) ?? [],
        },
      };
    });
}

export function cardEdges(doc: FlowDocument, nodeIds: Set<string>, findings: PlacedFindings | null): Edge[] {
  return doc.edges
    .filter((e) => nodeIds.has(e.from) && nodeIds.has(e.to))
    .map((edge) => {
      const found = findings?.edges.get(edge.id) ?? [];
      const severity = worst(found);
      return {
        id: edge.id,
        source: edge.from,
        sourceHandle: portOf(edge),
        target: edge.to,
        targetHandle: "in",
        className: severity ? `finding-${severity}` : undefined,
        label: portOf(edge) === "out" ? undefined : portOf(edge),
        ariaLabel: found.length ? found.map((f) => f.message).join("; ") : undefined,
      };
    });
}

// "error" when any finding is an error, else "warning" when there are any.
export function worst(findings: Finding[]): "error" | "warning" | null {
  if (findings.length === 0) return null;
  return findings.some((f) => f.severity === "error") ? "error" : "warning";
}

function peerMarks(peers: Peer[]): Map<string, PeerMark[]> {
  const marks = new Map<string, PeerMark[]>();
  for (const peer of peers) {
    for (const id of peer.selection?.nodes ?? []) marks.set(id, [...(marks.get(id) ?? []), { name: peer.name, color: peer.color }]);
  }
  return marks;
}

// A new id that reads well ("filter-k3x9") and will not meet another
// editor's new node in the same moment.
export function newId(prefix: string, taken: (id: string) => boolean): string {
  for (;;) {
    const id = `${prefix}-${Math.random().toString(36).slice(2, 6)}`;
    if (!taken(id)) return id;
  }
}
