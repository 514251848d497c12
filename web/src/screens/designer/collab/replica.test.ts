import { describe, expect, it } from "vitest";
import type { Op } from "../model";
import { Replica } from "./replica";

// Two flows, a → b → c in flow f1, and d alone in f2.
function sample(): Replica {
  return Replica.fromDocument({
    flows: [
      { id: "f1", name: "One" },
      { id: "f2", name: "Two" },
    ],
    nodes: [
      { id: "a", type: "source", flow: "f1", x: 0 },
      { id: "b", type: "filter", flow: "f1" },
      { id: "c", type: "sink", flow: "f1" },
      { id: "d", type: "sink", flow: "f2" },
    ],
    edges: [
      { id: "ab", from: "a", from_port: "out", to: "b" },
      { id: "bc", from: "b", from_port: "out", to: "c" },
    ],
  });
}

const ids = (items: { id: string }[]) => items.map((i) => i.id);

describe("applying one edit to the draft", () => {
  const cases: { name: string; op: Op; outcome: string; check?: (r: Replica) => void }[] = [
    {
      name: "a node without a flow goes to the first flow",
      op: { t: "node_add", node: { id: "n", type: "map" } },
      outcome: "applied",
      check: (r) => expect(r.toDocument().nodes.at(-1)).toEqual({ id: "n", type: "map", flow: "f1" }),
    },
    { name: "a node into a missing flow finds no target", op: { t: "node_add", node: { id: "n", type: "map", flow: "gone" } }, outcome: "no_target" },
    { name: "a node needs a type", op: { t: "node_add", node: { id: "n", type: "" } }, outcome: "refused" },
    {
      name: "adding an existing id replaces its fields and keeps its place",
      op: { t: "node_add", node: { id: "a", type: "source", flow: "f1", match: "*" } },
      outcome: "applied",
      check: (r) => expect(r.toDocument().nodes[0]).toEqual({ id: "a", type: "source", flow: "f1", match: "*" }),
    },
    {
      name: "set wins over unset of the same field; null is kept",
      op: { t: "node_set", id: "a", set: { x: 5, note: null }, unset: ["x"] },
      outcome: "applied",
      check: (r) => expect(r.toDocument().nodes[0]).toMatchObject({ x: 5, note: null }),
    },
    { name: "a set on a missing node finds no target", op: { t: "node_set", id: "zz", set: { x: 1 } }, outcome: "no_target" },
    { name: "a type cannot be removed", op: { t: "node_set", id: "a", unset: ["type"] }, outcome: "refused" },
    { name: "moving a node to a missing flow is refused", op: { t: "node_set", id: "a", set: { flow: "gone" } }, outcome: "refused" },
    {
      name: "deleting a node removes its connections",
      op: { t: "node_del", id: "b" },
      outcome: "applied",
      check: (r) => expect(r.toDocument().edges).toEqual([]),
    },
    {
      name: "a new connection gets the default port",
      op: { t: "edge_add", edge: { id: "ac", from: "a", to: "c" } },
      outcome: "applied",
      check: (r) => expect(r.toDocument().edges.at(-1)).toEqual({ id: "ac", from: "a", to: "c", from_port: "out" }),
    },
    { name: "a connection that closes a cycle is refused", op: { t: "edge_add", edge: { id: "ca", from: "c", to: "a" } }, outcome: "refused" },
    { name: "a second connection between the same ports is refused", op: { t: "edge_add", edge: { id: "ab2", from: "a", to: "b" } }, outcome: "refused" },
    { name: "the same ends on another port connect", op: { t: "edge_add", edge: { id: "ab2", from: "a", from_port: "err", to: "b" } }, outcome: "applied" },
    { name: "a connection across flows is refused", op: { t: "edge_add", edge: { id: "cd", from: "c", to: "d" } }, outcome: "refused" },
    { name: "a connection to a missing node finds no target", op: { t: "edge_add", edge: { id: "ax", from: "a", to: "x" } }, outcome: "no_target" },
    {
      name: "deleting a flow removes its nodes and their connections",
      op: { t: "flow_del", id: "f1" },
      outcome: "applied",
      check: (r) => {
        const doc = r.toDocument();
        expect([ids(doc.flows), ids(doc.nodes), ids(doc.edges)]).toEqual([["f2"], ["d"], []]);
      },
    },
    {
      name: "a new flow gets an empty name",
      op: { t: "flow_add", flow: { id: "f3" } },
      outcome: "applied",
      check: (r) => expect(r.toDocument().flows.at(-1)).toEqual({ id: "f3", name: "" }),
    },
    { name: "an id with a control character is refused", op: { t: "node_del", id: "a\tb" }, outcome: "refused" },
  ];
  it.each(cases)("$name", ({ op, outcome, check }) => {
    const replica = sample();
    const before = JSON.stringify(replica.toDocument());
    expect(replica.apply(op).kind).toBe(outcome);
    if (outcome !== "applied") expect(JSON.stringify(replica.toDocument())).toBe(before);
    check?.(replica);
  });

  // The room's bound on the fields of one op, in bytes of JSON.
  it.each([
    [0, "applied"],
    [1, "refused"],
  ])("a node %i byte(s) past the room's bound is %s", (over, outcome) => {
    const empty = JSON.stringify({ id: "n", type: "map", flow: "f1", big: "" }).length;
    const node = { id: "n", type: "map", flow: "f1", big: "x".repeat(524288 - empty + over) };
    const r = sample();
    expect(r.apply({ t: "node_add", node }).kind).toBe(outcome);
    expect(r.apply({ t: "node_set", id: "a", set: { big: "x".repeat(524288 + over) } }).kind).toBe("refused");
    if (outcome === "refused")
      expect(r.apply({ t: "node_add", node })).toEqual({ kind: "refused", code: "invalid", message: "an op may carry at most 524288 bytes of fields" });
  });

  it("keeps the last flow", () => {
    const replica = Replica.fromDocument({ flows: [{ id: "only", name: "" }], nodes: [], edges: [] });
    expect(replica.apply({ t: "flow_del", id: "only" })).toEqual({ kind: "refused", code: "conflict", message: "the last flow cannot be deleted" });
  });

  it("puts a node added again after its delete at the end", () => {
    const replica = sample();
    replica.apply({ t: "node_del", id: "a" });
    replica.apply({ t: "node_add", node: { id: "a", type: "source", flow: "f1" } });
    expect(ids(replica.toDocument().nodes)).toEqual(["b", "c", "d", "a"]);
  });

  it("stores a __proto__ key as a field, as the room does", () => {
    const replica = sample();
    const set = JSON.parse('{"__proto__": {"flow": "f2"}}');
    expect(replica.apply({ t: "node_set", id: "a", set, unset: ["flow"] }).kind).toBe("applied");
    expect(replica.apply({ t: "flow_del", id: "f2" }).kind).toBe("applied");
    const a = replica.toDocument().nodes.find((n) => n.id === "a");
    expect(a).toBeDefined();
    expect(Object.hasOwn(a!, "__proto__")).toBe(true);
    expect(Object.hasOwn(a!, "flow")).toBe(false);
  });

  it("leaves the original untouched when a copy is edited", () => {
    const replica = sample();
    replica.clone().apply({ t: "node_set", id: "a", set: { x: 99 } });
    expect(replica.toDocument().nodes[0].x).toBe(0);
  });
});
