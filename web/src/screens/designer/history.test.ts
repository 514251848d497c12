import { describe, expect, it } from "vitest";
import { copySelection, pasteOps } from "./clipboard";
import { History, inverseOf } from "./history";
import type { FlowDocument, Op } from "./model";

const DOC: FlowDocument = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "a", type: "source", flow: "main", match: "*", x: 10, y: 10 },
    { id: "b", type: "filter", flow: "main", when: "x > 1", label: "Running", x: 200, y: 10 },
    { id: "c", type: "sink", flow: "main", sink: "hub", x: 400, y: 10 },
  ],
  edges: [
    { id: "ab", from: "a", to: "b" },
    { id: "bc", from: "b", to: "c" },
  ],
};

describe("inverseOf", () => {
  it.each<[string, Op[], Op[]]>([
    ["an add is deleted again", [{ t: "node_add", node: { id: "d", type: "map" } }], [{ t: "node_del", id: "d" }]],
    [
      "a delete brings the node back with its wires",
      [{ t: "node_del", id: "b" }],
      [{ t: "node_add", node: DOC.nodes[1] }, { t: "edge_add", edge: DOC.edges[0] }, { t: "edge_add", edge: DOC.edges[1] }],
    ],
    [
      "a change puts old values back and removes new keys",
      [{ t: "node_set", id: "b", set: { when: "x > 2", on_error: "drop" }, unset: ["label"] }],
      [{ t: "node_set", id: "b", set: { when: "x > 1", label: "Running" }, unset: ["on_error"] }],
    ],
    ["a wire is cut again", [{ t: "edge_add", edge: { id: "ac", from: "a", to: "c" } }], [{ t: "edge_del", id: "ac" }]],
    ["a cut wire comes back", [{ t: "edge_del", id: "ab" }], [{ t: "edge_add", edge: DOC.edges[0] }]],
    [
      "several edits are taken back last first",
      [{ t: "node_add", node: { id: "d", type: "map" } }, { t: "edge_add", edge: { id: "cd", from: "c", to: "d" } }],
      [{ t: "edge_del", id: "cd" }, { t: "node_del", id: "d" }],
    ],
  ])("%s", (_, ops, want) => expect(inverseOf(DOC, ops)).toEqual(want));
});

describe("History", () => {
  it("undoes and redoes in order, and a new edit forgets what was undone", () => {
    const h = new History();
    expect(h.undo()).toBeNull();
    h.record(DOC, [{ t: "node_del", id: "c" }]);
    h.record(DOC, [{ t: "node_set", id: "a", set: { x: 50 } }]);
    expect(h.undo()).toEqual([{ t: "node_set", id: "a", set: { x: 10 }, unset: [] }]);
    expect(h.redo()).toEqual([{ t: "node_set", id: "a", set: { x: 50 } }]);
    expect(h.undo()).not.toBeNull();
    h.record(DOC, [{ t: "edge_del", id: "ab" }]);
    expect(h.canRedo).toBe(false);
    expect(h.undo()).toEqual([{ t: "edge_add", edge: DOC.edges[0] }]);
    expect(h.undo()?.[0]).toEqual({ t: "node_add", node: DOC.nodes[2] });
    expect(h.canUndo).toBe(false);
  });
});

describe("copy and paste", () => {
  it("pastes new nodes with the wires between them, moved aside", () => {
    const clip = copySelection(DOC, ["b", "c"])!;
    expect(clip.edges.map((e) => e.id)).toEqual(["bc"]);
    const { ops, ids } = pasteOps(DOC, clip, "main");
    expect(ids).toHaveLength(2);
    expect(ids.some((id) => DOC.nodes.some((n) => n.id === id))).toBe(false);
    const [first, second, wire] = ops as [Extract<Op, { t: "node_add" }>, Extract<Op, { t: "node_add" }>, Extract<Op, { t: "edge_add" }>];
    expect([first.node.x, first.node.y, first.node.when, first.node.label]).toEqual([240, 50, "x > 1", "Running"]);
    expect(second.node.sink).toBe("hub");
    expect([wire.edge.from, wire.edge.to]).toEqual(ids);
  });
  it("copies nothing without a node picked", () => expect(copySelection(DOC, [])).toBeNull());
});
