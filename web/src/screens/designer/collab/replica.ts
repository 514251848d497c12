// The shared draft as this client holds it: three tables of entities keyed
// by id, each with its insertion order, and the rule by which one edit is
// applied. Every replica applies the room's edits in the room's order with
// the same rules, defaults and cascades, so all of them end up equal.
import type { EdgeEntity, Fields, FlowDocument, FlowEntity, NodeEntity, Op } from "../model";

interface Entity {
  order: number;
  fields: Fields;
}

type Table = Map<string, Entity>;

export type Outcome =
  | { kind: "applied" }
  | { kind: "no_target" }
  | { kind: "refused"; code: "invalid" | "conflict"; message: string };

// The room refuses an op whose fields pass this many bytes of JSON; the
// editor refuses it first, or the draft would wait on an edit never taken.
export const MAX_OP_FIELDS_BYTES = 524288;
const utf8 = new TextEncoder();
const tooLarge = (fields: unknown): Outcome | null =>
  utf8.encode(JSON.stringify(fields)).length > MAX_OP_FIELDS_BYTES
    ? { kind: "refused", code: "invalid", message: `an op may carry at most ${MAX_OP_FIELDS_BYTES} bytes of fields` }
    : null;

const APPLIED: Outcome = { kind: "applied" };
const NO_TARGET: Outcome = { kind: "no_target" };
const refused = (code: "invalid" | "conflict", message: string): Outcome => ({ kind: "refused", code, message });

const MAX_ID_BYTES = 128;
const encoder = new TextEncoder();

// 1 to 128 bytes of UTF-8 without control characters.
export function validId(id: unknown): id is string {
  if (typeof id !== "string") return false;
  const bytes = encoder.encode(id).length;
  return bytes >= 1 && bytes <= MAX_ID_BYTES && !/[\u0000-\u001f\u007f-\u009f]/.test(id);
}

export function edgeKey(edge: { from?: unknown; from_port?: unknown; to?: unknown }): string {
  const text = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);
  return `${text(edge.from, "")}[${text(edge.from_port, "out")}]>${text(edge.to, "")}`;
}

const isObject = (v: unknown): v is Fields => v !== null && typeof v === "object" && !Array.isArray(v);

function withoutId(item: Fields): Fields {
  const copy: Fields = { ...item };
  delete copy.id;
  return copy;
}

export class Replica {
  private nodes: Table = new Map();
  private edges: Table = new Map();
  private flows: Table = new Map();
  private nextOrder = 0;

  // A replica of a flow document as the room sends it (`state`, already
  // normalised): its flow tabs, then its nodes, then its edges, each in
  // document order.
  static fromDocument(doc: unknown): Replica {
    const replica = new Replica();
    if (!isObject(doc)) return replica;
    const list = (v: unknown) => (Array.isArray(v) ? v.filter(isObject) : []);
    for (const flow of list(doc.flows)) {
      if (typeof flow.id === "string") replica.put(replica.flows, flow.id, withoutId(flow));
    }
    for (const node of list(doc.nodes)) {
      if (typeof node.id === "string") replica.put(replica.nodes, node.id, withoutId(node));
    }
    for (const edge of list(doc.edges)) {
      const key = typeof edge.id === "string" && edge.id !== "" ? edge.id : edgeKey(edge);
      replica.put(replica.edges, key, withoutId(edge));
    }
    return replica;
  }

  clone(): Replica {
    const copy = new Replica();
    const cloneTable = (from: Table, to: Table) => from.forEach((e, id) => to.set(id, { order: e.order, fields: structuredClone(e.fields) }));
    cloneTable(this.nodes, copy.nodes);
    cloneTable(this.edges, copy.edges);
    cloneTable(this.flows, copy.flows);
    copy.nextOrder = this.nextOrder;
    return copy;
  }

  toDocument(): FlowDocument {
    return {
      flows: listOf(this.flows) as FlowEntity[],
      nodes: listOf(this.nodes) as NodeEntity[],
      edges: listOf(this.edges) as EdgeEntity[],
    };
  }

  apply(op: Op): Outcome {
    switch (op.t) {
      case "node_add":
        return this.nodeAdd(op.node);
      case "node_set":
        return this.nodeSet(op.id, op.set ?? {}, op.unset ?? []);
      case "node_del":
        if (!validId(op.id)) return badId(op.id);
        return this.removeNode(op.id) ? APPLIED : NO_TARGET;
      case "edge_add":
        return this.edgeAdd(op.edge);
      case "edge_del":
        if (!validId(op.id)) return badId(op.id);
        return this.edges.delete(op.id) ? APPLIED : NO_TARGET;
      case "flow_add": {
        if (!validId(op.flow.id)) return refused("invalid", "a flow needs an id of 1-128 characters");
        const large = tooLarge(op.flow);
        if (large) return large;
        const fields = withoutId(op.flow);
        if (!("name" in fields)) fields.name = "";
        this.put(this.flows, op.flow.id, fields);
        return APPLIED;
      }
      case "flow_set": {
        if (!validId(op.id)) return badId(op.id);
        const problem = checkSetUnset(op.set ?? {}, op.unset ?? []) ?? tooLarge(op.set ?? {});
        if (problem) return problem;
        const flow = this.flows.get(op.id);
        if (!flow) return NO_TARGET;
        applySetUnset(flow.fields, op.set ?? {}, op.unset ?? []);
        return APPLIED;
      }
      case "flow_del": {
        if (!validId(op.id)) return badId(op.id);
        if (!this.flows.has(op.id)) return NO_TARGET;
        if (this.flows.size === 1) return refused("conflict", "the last flow cannot be deleted");
        this.flows.delete(op.id);
        for (const [id, node] of [...this.nodes]) if (node.fields.flow === op.id) this.removeNode(id);
        return APPLIED;
      }
    }
  }

  private nodeAdd(node: NodeEntity): Outcome {
    if (!isObject(node) || !validId(node.id)) return refused("invalid", "a node needs an id of 1-128 characters");
    if (typeof node.type !== "string" || node.type === "") return refused("invalid", "a node needs a type");
    const large = tooLarge(node);
    if (large) return large;
    const fields = withoutId(node);
    if (typeof fields.flow === "string") {
      if (!this.flows.has(fields.flow)) return NO_TARGET;
    } else {
      const first = this.firstFlow();
      if (first === null) return NO_TARGET;
      fields.flow = first;
    }
    this.put(this.nodes, node.id, fields);
    return APPLIED;
  }

  private nodeSet(id: string, set: Fields, unset: string[]): Outcome {
    if (!validId(id)) return badId(id);
    const problem = checkSetUnset(set, unset) ?? tooLarge(set);
    if (problem) return problem;
    const node = this.nodes.get(id);
    if (typeof set.flow === "string" && !this.flows.has(set.flow)) {
      return node ? refused("conflict", `flow '${set.flow}' does not exist`) : NO_TARGET;
    }
    if (!node) return NO_TARGET;
    applySetUnset(node.fields, set, unset);
    return APPLIED;
  }

  private edgeAdd(edge: EdgeEntity): Outcome {
    if (!isObject(edge) || !validId(edge.id)) return refused("invalid", "an edge needs an id of 1-128 characters");
    if (typeof edge.from !== "string" || typeof edge.to !== "string") return refused("invalid", "an edge needs from and to");
    const port = typeof edge.from_port === "string" ? edge.from_port : "out";
    const from = this.nodes.get(edge.from);
    const to = this.nodes.get(edge.to);
    if (!from || !to) return NO_TARGET;
    const flowOf = (n: Entity) => (typeof n.fields.flow === "string" ? n.fields.flow : null);
    if (flowOf(from) !== flowOf(to)) return refused("conflict", "an edge cannot cross flows");
    for (const [otherId, other] of this.edges) {
      const f = other.fields;
      const otherPort = typeof f.from_port === "string" ? f.from_port : "out";
      if (otherId !== edge.id && f.from === edge.from && f.to === edge.to && otherPort === port) {
        return refused("conflict", "the nodes are already connected");
      }
    }
    const same = this.edges.get(edge.id);
    const replacesSameEnds = same !== undefined && same.fields.from === edge.from && same.fields.to === edge.to;
    if (!replacesSameEnds && this.wouldCycle(edge.from, edge.to)) return refused("conflict", "the connection would make a cycle");
    const fields = withoutId(edge);
    if (!("from_port" in fields)) fields.from_port = "out";
    this.put(this.edges, edge.id, fields);
    return APPLIED;
  }

  // A new connection from → to closes a cycle when `from` can already be
  // reached from `to`.
  private wouldCycle(from: string, to: string): boolean {
    if (from === to) return true;
    const next = new Map<string, string[]>();
    for (const edge of this.edges.values()) {
      const { from: a, to: b } = edge.fields;
      if (typeof a !== "string" || typeof b !== "string") continue;
      next.set(a, [...(next.get(a) ?? []), b]);
    }
    const stack = [to];
    const seen = new Set<string>();
    while (stack.length) {
      const id = stack.pop()!;
      if (id === from) return true;
      if (seen.has(id)) continue;
      seen.add(id);
      stack.push(...(next.get(id) ?? []));
    }
    return false;
  }

  private removeNode(id: string): boolean {
    const existed = this.nodes.delete(id);
    for (const [edgeId, edge] of [...this.edges]) {
      if (edge.fields.from === id || edge.fields.to === id) this.edges.delete(edgeId);
    }
    return existed;
  }

  private firstFlow(): string | null {
    const [first] = sorted(this.flows);
    return first ? first[0] : null;
  }

  private put(table: Table, id: string, fields: Fields): void {
    const existing = table.get(id);
    if (existing) existing.fields = fields;
    else table.set(id, { order: this.nextOrder++, fields });
  }
}

function sorted(table: Table): [string, Entity][] {
  return [...table].sort(([ia, a], [ib, b]) => a.order - b.order || (ia < ib ? -1 : ia > ib ? 1 : 0));
}

function listOf(table: Table): Fields[] {
  return sorted(table).map(([id, e]) => ({ id, ...e.fields }));
}

function badId(id: unknown): Outcome {
  return refused("invalid", `bad id '${String(id).slice(0, 40)}'`);
}

function checkSetUnset(set: Fields, unset: string[]): Outcome | null {
  if ("id" in set || unset.includes("id")) return refused("invalid", "the id of an entity cannot change");
  if (unset.includes("type")) return refused("invalid", "a node always has a type");
  if ("type" in set && (typeof set.type !== "string" || set.type === "")) return refused("invalid", "a node always has a type");
  return null;
}

// Every key is stored as a field of its own, as the room stores it: an
// assignment to "__proto__" would change the object's prototype instead, and
// the fields it named would seem inherited (a node seeming to be in a flow
// it is not in, deleted with that flow on this screen alone).
function applySetUnset(fields: Fields, set: Fields, unset: string[]): void {
  for (const [key, value] of Object.entries(set))
    Object.defineProperty(fields, key, { value: structuredClone(value), writable: true, enumerable: true, configurable: true });
  for (const key of unset) if (!Object.hasOwn(set, key)) delete fields[key];
}
