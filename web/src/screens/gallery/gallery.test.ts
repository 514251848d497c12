// The gallery's grouping, answers, insert ops and install steps.
import { describe, expect, it } from "vitest";
import type { FlowDocument } from "../designer/model";
import { answers, byAudience, insertedWords, insertOps, installSteps, nextPrefix } from "./gallery";
import type { ExampleEntry, ExampleInput, Rendered } from "./types";

const entry = (id: string, audience: ExampleEntry["audience"]) => ({ id, audience }) as ExampleEntry;

describe("byAudience", () => {
  it("groups Plant, Business, Both in that order, leaving out empty groups", () => {
    const groups = byAudience([entry("b1", "both"), entry("p1", "plant"), entry("p2", "plant")]);
    expect(groups.map((g) => [g.title, g.examples.map((e) => e.id)])).toEqual([
      ["Plant", ["p1", "p2"]],
      ["Both", ["b1"]],
    ]);
  });
});

const input = (patch: Partial<ExampleInput>): ExampleInput => ({ key: "K", label: "Key", kind: "text", default: "", optional: false, real_only: false, ...patch });

describe("answers", () => {
  it.each([
    ["a given answer", [input({})], { K: "v" }, { K: "v" }],
    ["a blank answer left to the default", [input({})], { K: "" }, {}],
    ["an answer matching the pattern", [input({ pattern: "[0-9]+" })], { K: "502" }, { K: "502" }],
    ["a pattern the browser cannot read", [input({ pattern: "(?<" })], { K: "x" }, { K: "x" }],
  ])("sends %s", (_, inputs, form, values) => expect(answers(inputs, form)).toEqual({ ok: true, values }));

  it.each([
    // A pattern is found anywhere in the answer unless it anchors itself.
    ["[0-9]", "abc1", null],
    ["^[0-9]+$", "502x", "Port: '502x' is not allowed here"],
    ["[0-9]", "abc", "Port: 'abc' is not allowed here"],
    // The service trims the answer before it looks.
    ["^[A-Za-z0-9._-]{1,64}$", " cnc-1 ", null],
    ["^[0-9]+$", " 50 2 ", "Port: '50 2' is not allowed here"],
  ])("pattern %s with %j", (pattern, given, refusal) => {
    const result = answers([input({ label: "Port", pattern })], { K: given });
    expect(result).toEqual(refusal === null ? { ok: true, values: { K: given } } : { ok: false, message: refusal });
  });
});

const doc = (nodes: string[] = [], flows: string[] = ["main"]): FlowDocument => ({ flows: flows.map((id) => ({ id })), nodes: nodes.map((id) => ({ id, type: "x" })), edges: [] });
const flow: Rendered["flow"] = {
  flows: [{ id: "ex-tab", name: "Example" }],
  nodes: [
    { id: "ex-a", type: "source", flow: "ex-tab" },
    { id: "ex-b", type: "sink", flow: "ex-tab" },
  ],
  edges: [{ id: "ex-e", from: "ex-a", to: "ex-b" }],
};

describe("insertOps", () => {
  it("adds the tab, then the nodes, then the edges", () => {
    const insert = insertOps(doc(), flow);
    expect(insert.ok && insert.ops.map((o) => o.t)).toEqual(["flow_add", "node_add", "node_add", "edge_add"]);
  });
  it.each([
    ["a node", doc(["ex-b"]), ["node ex-b"]],
    ["the tab", doc([], ["ex-tab"]), ["flow ex-tab"]],
  ])("names the clash when the draft holds %s", (_, d, clashes) => expect(insertOps(d, flow)).toEqual({ ok: false, clashes }));
  it("takes a flow without tabs", () => {
    const insert = insertOps(doc(), { nodes: flow.nodes, edges: [] });
    expect(insert.ok && insert.ops.length).toBe(2);
  });
});

describe("installSteps", () => {
  const rendered = {
    mocks: { "ex-shop": { endpoints: [] } },
    lookups: { skus: { key_column: "sku", entries: [{ key: "A" }, { key: "B" }] }, empty: { entries: [] } },
    app: { id: "ex-app", title: "T" },
  } as unknown as Rendered;
  it("installs mocks, then each table and its rows, then the app draft", () => {
    expect(installSteps(rendered).map((s) => `${s.method} ${s.path}`)).toEqual([
      "PUT /api/mocks/ex-shop",
      "PUT /api/lookups/skus",
      "POST /api/lookups/skus/entries",
      "PUT /api/lookups/empty",
      "PUT /api/apps/ex-app",
    ]);
  });
  it("sends a table without its rows, then the rows", () => {
    const [, table, rows] = installSteps(rendered);
    expect(table.body).toEqual({ key_column: "sku" });
    expect(rows.body).toEqual({ entries: [{ key: "A" }, { key: "B" }] });
  });
  it("ships nothing for a bare example", () => expect(installSteps({ mocks: {}, lookups: {}, app: null } as unknown as Rendered)).toEqual([]));
});

describe("insertedWords", () => {
  it.each([
    ["edits the room has not taken yet", 2, { done: false, text: "Sending 4 nodes to the shared draft…" }],
    ["every edit taken", 0, { done: true, text: "Inserted 4 nodes into the shared draft. Deploy it from the flow designer when it is ready." }],
  ])("%s", (_, pending, words) => expect(insertedWords(4, pending)).toEqual(words));
});

describe("nextPrefix", () => {
  it.each([
    [[], "ex-2"],
    [["ex-2-a"], "ex-3"],
  ])("after %j", (nodes, prefix) => expect(nextPrefix("ex", doc(nodes))).toBe(prefix));
});
