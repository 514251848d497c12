// Undo and redo of this editor's own edits of the shared draft. Each step
// keeps the edits made and the edits that take them back, worked out from
// the draft as it stood just before; undoing sends the latter as new edits,
// so the other editors see the undo as an ordinary change.
import type { EdgeEntity, Fields, FlowDocument, FlowEntity, NodeEntity, Op } from "./model";

export interface Step {
  ops: Op[];
  inverse: Op[];
}

// What takes `ops` back once they are applied to `doc`, in the order to send.
export function inverseOf(doc: FlowDocument, ops: Op[]): Op[] {
  const nodes = new Map<string, NodeEntity>(doc.nodes.map((n) => [n.id, n]));
  const edges = new Map<string, EdgeEntity>(doc.edges.map((e) => [e.id, e]));
  const flows = new Map<string, FlowEntity>(doc.flows.map((f) => [f.id, f]));
  let inverse: Op[] = [];
  const before = (group: Op[]) => (inverse = [...group, ...inverse]);
  const undoSet = (old: Fields, set: Fields = {}, unset: string[] = []) => {
    const back: Fields = {};
    const drop: string[] = [];
    for (const key of Object.keys(set)) key in old ? (back[key] = old[key]) : drop.push(key);
    for (const key of unset) if (key in old) back[key] = old[key];
    const next: Fields = { ...old, ...set };
    for (const key of unset) delete next[key];
    return { back, drop, next };
  };
  for (const op of ops) {
    switch (op.t) {
      case "node_add":
        before([{ t: "node_del", id: op.node.id }]);
        nodes.set(op.node.id, op.node);
        break;
      case "node_del": {
        const node = nodes.get(op.id);
        if (!node) break;
        // The node's wires go with it and come back with it.
        const wires = [...edges.values()].filter((e) => e.from === op.id || e.to === op.id);
        before([{ t: "node_add", node }, ...wires.map((edge): Op => ({ t: "edge_add", edge }))]);
        nodes.delete(op.id);
        for (const w of wires) edges.delete(w.id);
        break;
      }
      case "node_set": {
        const node = nodes.get(op.id);
        if (!node) break;
        const { back, drop, next } = undoSet(node, op.set, op.unset);
        before([{ t: "node_set", id: op.id, set: back, unset: drop }]);
        nodes.set(op.id, next as NodeEntity);
        break;
      }
      case "edge_add":
        before([{ t: "edge_del", id: op.edge.id }]);
        edges.set(op.edge.id, op.edge);
        break;
      case "edge_del": {
        const edge = edges.get(op.id);
        if (!edge) break;
        before([{ t: "edge_add", edge }]);
        edges.delete(op.id);
        break;
      }
      case "flow_add":
        before([{ t: "flow_del", id: op.flow.id }]);
        flows.set(op.flow.id, op.flow);
        break;
      case "flow_set": {
        const flow = flows.get(op.id);
        if (!flow) break;
        const { back, drop, next } = undoSet(flow, op.set, op.unset);
        before([{ t: "flow_set", id: op.id, set: back, unset: drop }]);
        flows.set(op.id, next as FlowEntity);
        break;
      }
      case "flow_del": {
        const flow = flows.get(op.id);
        if (!flow) break;
        before([{ t: "flow_add", flow }]);
        flows.delete(op.id);
        break;
      }
    }
  }
  return inverse;
}

// The two stacks; at most `limit` steps are kept.
export class History {
  private done: Step[] = [];
  private undone: Step[] = [];
  constructor(private readonly limit = 200) {}

  record(doc: FlowDocument, ops: Op[]) {
    if (ops.length === 0) return;
    this.done.push({ ops, inverse: inverseOf(doc, ops) });
    if (this.done.length > this.limit) this.done.shift();
    this.undone = [];
  }
  // The edits to send to take the last step back; none when there is none.
  undo(): Op[] | null {
    const step = this.done.pop();
    if (!step) return null;
    this.undone.push(step);
    return step.inverse;
  }
  redo(): Op[] | null {
    const step = this.undone.pop();
    if (!step) return null;
    this.done.push(step);
    return step.ops;
  }
  get canUndo() {
    return this.done.length > 0;
  }
  get canRedo() {
    return this.undone.length > 0;
  }
  clear() {
    this.done = [];
    this.undone = [];
  }
}
