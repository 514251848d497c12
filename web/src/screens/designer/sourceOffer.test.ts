import { describe, expect, it } from "vitest";
import { alreadyTaken, sourceNodeOps } from "./sourceOffer";
import type { FlowDocument } from "./model";

const fixedId = (prefix: string) => `${prefix}-new`;

const DOC: FlowDocument = {
  flows: [{ id: "main", name: "Main" }, { id: "line2", name: "Line 2" }],
  nodes: [
    { id: "a", type: "source", flow: "main", match: "*", x: 40, y: 60 },
    { id: "b", type: "sink", flow: "main", sink: "hub", x: 300, y: 200 },
    { id: "c", type: "source", flow: "line2", match: "inject:press-7", x: 10, y: 900 },
  ],
  edges: [{ id: "ab", from: "a", to: "b" }],
};

describe("sourceNodeOps", () => {
  it("adds a node matching the key below the tab's lowest node", () => {
    const { ops, id } = sourceNodeOps(DOC, "main", "inject:press-9", fixedId);
    expect(id).toBe("source-new");
    expect(ops).toEqual([
      { t: "node_add", node: { id: "source-new", type: "source", flow: "main", match: "inject:press-9", label: "inject:press-9", x: 40, y: 320 } },
    ]);
  });

  it("places the node at the start of an empty tab and adds a missing tab", () => {
    const empty: FlowDocument = { flows: [], nodes: [], edges: [] };
    const { ops } = sourceNodeOps(empty, "main", "http:line", fixedId);
    expect(ops[0]).toEqual({ t: "flow_add", flow: { id: "main", name: "Main" } });
    expect(ops[1]).toMatchObject({ t: "node_add", node: { match: "http:line", x: 80, y: 80 } });
  });

  it("never reuses an id of the draft", () => {
    const ids = ["source-a", "a", "source-b"];
    const { id } = sourceNodeOps(DOC, "main", "inject:x", (prefix, taken) => ids.find((c) => c.startsWith(prefix) && !taken(c)) ?? "none");
    expect(id).toBe("source-a");
  });
});

describe("alreadyTaken", () => {
  it.each<[string, string, boolean]>([
    ["an exact match elsewhere in the draft", "inject:press-7", true],
    ["a catch-all is no exact match", "inject:press-8", false],
  ])("%s", (_what, key, expected) => {
    expect(alreadyTaken(DOC, key)).toBe(expected);
  });
});
