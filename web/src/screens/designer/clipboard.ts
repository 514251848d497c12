// Copy and paste of a selection: the nodes picked and the wires between
// them, pasted as new nodes with ids of their own, a little below and to
// the right of the originals, into the flow tab in view.
import { newId } from "./canvas/graph";
import type { EdgeEntity, FlowDocument, NodeEntity, Op } from "./model";

export interface Clip {
  nodes: NodeEntity[];
  edges: EdgeEntity[];
}

const OFFSET = 40;

export function copySelection(doc: FlowDocument, ids: string[]): Clip | null {
  const picked = new Set(ids);
  const nodes = doc.nodes.filter((n) => picked.has(n.id));
  if (nodes.length === 0) return null;
  const edges = doc.edges.filter((e) => picked.has(e.from) && picked.has(e.to));
  return structuredClone({ nodes, edges });
}

// The edits that paste `clip`, and the ids of the pasted nodes.
export function pasteOps(doc: FlowDocument, clip: Clip, flowId: string): { ops: Op[]; ids: string[] } {
  const taken = new Set([...doc.nodes.map((n) => n.id), ...doc.edges.map((e) => e.id)]);
  const fresh = (prefix: string) => {
    const id = newId(prefix, (candidate) => taken.has(candidate));
    taken.add(id);
    return id;
  };
  const renamed = new Map<string, string>();
  const ops: Op[] = [];
  for (const node of clip.nodes) {
    const id = fresh(node.type);
    renamed.set(node.id, id);
    const at = (v: unknown) => (typeof v === "number" ? v + OFFSET : OFFSET);
    ops.push({ t: "node_add", node: { ...structuredClone(node), id, flow: flowId, x: at(node.x), y: at(node.y) } });
  }
  for (const edge of clip.edges)
    ops.push({ t: "edge_add", edge: { ...structuredClone(edge), id: fresh("wire"), from: renamed.get(edge.from)!, to: renamed.get(edge.to)! } });
  return { ops, ids: [...renamed.values()] };
}
