// Where the flow checker's findings land on the canvas. The replies below
// are what the service answered to POST /api/flow/validate for these flows.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FlowDocument } from "../model";
import { placeFindings, validateFlow, type Finding } from "./findings";

const doc: FlowDocument = {
  flows: [
    { id: "main", name: "Main" },
    { id: "sub", name: "Sub" },
  ],
  nodes: ["s", "f", "m", "k", "k2", "q", "call", "si", "sm", "so", "lo"].map((id) => ({ id, type: "filter" })),
  edges: [
    { id: "e1", from: "s", to: "f" },
    { id: "e5", from: "k", to: "s" },
    { id: "e10", from: "f", to: "ghost" },
  ],
};

const f = (severity: string, message: string, at: { node?: string; edge?: string } = {}): Finding => ({ severity, message, ...at });

describe("placeFindings", () => {
  it.each([
    ["a node's own finding", f("error", "unknown node type 'quux'", { node: "q" }), { node: "q" }],
    ["a wire's finding", f("error", "edge references unknown node 'ghost'", { edge: "e10" }), { edge: "e10" }],
    ["a wire's finding that names a node too", f("error", "source 's' cannot have an input", { edge: "e5" }), { edge: "e5" }],
    // A wire without an id: the checker names the node at fault in the text.
    ["a sink wired onward by a wire without id", f("error", "sink 'k' is terminal and cannot have an output"), { node: "k" }],
    ["a source wired into by a wire without id", f("error", "source 's' cannot have an input"), { node: "s" }],
    ["a link-in wired into by a wire without id", f("error", "`link_in` 'lo' has no input wire: a `link_out` feeds it"), { node: "lo" }],
    // A node copied into a sub-flow call keeps the call's name in front.
    ["a sub-flow copy's compile failure", f("error", "map node 'call::sm' is missing `max` or exceeds the ceiling", { node: "call::sm" }), { node: "sm" }],
    ["a nested copy whose inner node is unknown", f("error", "cycle", { node: "outer::call::gone" }), { node: "call" }],
    ["a copied wire", f("error", "x", { edge: "call::e1" }), { edge: "e1" }],
    ["a flow's own finding", f("error", "flow 'main': invalid `sla`: invalid type: string \"nonsense\", expected struct SlaTarget"), {}],
    ["a warning on the flow", f("warning", "the flow has no source node: every record is unrouted and dropped"), {}],
    ["a node not in the document", f("error", "x", { node: "elsewhere" }), {}],
    ["a text naming a node not in the document", f("error", "sink 'gone' is terminal and cannot have an output"), {}],
    ["a wire not in the document", f("error", "x", { edge: "e99" }), {}],
  ])("%s", (_what, finding, at: { node?: string; edge?: string }) => {
    const placed = placeFindings([finding], doc);
    expect([...placed.nodes.keys()]).toEqual(at.node ? [at.node] : []);
    expect([...placed.edges.keys()]).toEqual(at.edge ? [at.edge] : []);
    expect(placed.general).toEqual(at.node || at.edge ? [] : [finding]);
  });

  it("keeps every finding of a node, in the checker's order", () => {
    const list = [
      f("warning", "this `link_out` has no target: records reaching it are dropped. Link it to a `link_in`", { node: "lo" }),
      f("warning", "not connected to any source: it never runs", { node: "f" }),
      f("warning", "node has no path to any sink (its output goes nowhere)", { node: "lo" }),
    ];
    const placed = placeFindings(list, doc);
    expect(placed.nodes.get("lo")).toEqual([list[0], list[2]]);
    expect(placed.nodes.get("f")).toEqual([list[1]]);
  });
});

describe("validateFlow", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends the drawn document and lists errors before warnings", async () => {
    const reply = {
      errors: [
        { message: "invalid filter node: missing field `when`", node_id: "f" },
        { message: "sink 'k' is terminal and cannot have an output" },
        { edge_id: "e5", message: "source 's' cannot have an input" },
      ],
      warnings: [{ message: "not connected to any source: it never runs", node_id: "lonely" }],
    };
    const fetch = vi.fn(async () => new Response(JSON.stringify(reply), { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("sessionStorage", { getItem: () => "t0ken" });

    expect(await validateFlow(doc)).toEqual([
      { severity: "error", message: "invalid filter node: missing field `when`", node: "f" },
      { severity: "error", message: "sink 'k' is terminal and cannot have an output" },
      { severity: "error", message: "source 's' cannot have an input", edge: "e5" },
      { severity: "warning", message: "not connected to any source: it never runs", node: "lonely" },
    ]);
    const [path, init] = fetch.mock.calls[1] as unknown as [string, RequestInit];
    expect(path).toBe("/api/flow/validate");
    expect(init.method).toBe("POST");
    expect(JSON.parse(String(init.body))).toEqual({ flow: doc });
  });

  // The deploy completes the draft with the live document's other members;
  // a check without them would refuse a node that uses a flow-level mock.
  it("checks the drawn flow with the live document's other members", async () => {
    const live = { flow: { flows: [{ id: "old" }], nodes: [{ id: "gone" }], edges: [], mocks: { erp: { routes: [] } } } };
    const fetch = vi.fn(async (path: string) =>
      new Response(JSON.stringify(path === "/api/flow" ? live : { errors: [], warnings: [] }), { status: 200 }),
    );
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("sessionStorage", { getItem: () => "t0ken" });
    expect(await validateFlow(doc)).toEqual([]);
    const [path, init] = fetch.mock.calls[1] as unknown as [string, RequestInit];
    expect(path).toBe("/api/flow/validate");
    expect(JSON.parse(String(init.body))).toEqual({ flow: { mocks: { erp: { routes: [] } }, ...doc } });
  });

  it("fails with the service's words when it cannot check", async () => {
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify({ ok: false, error: "pipeline executor not installed" }), { status: 503 }));
    vi.stubGlobal("sessionStorage", { getItem: () => null });
    await expect(validateFlow(doc)).rejects.toMatchObject({ status: 503, message: "pipeline executor not installed" });
  });
});
