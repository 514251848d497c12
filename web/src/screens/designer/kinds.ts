// The node kinds a flow document may hold, as the palette offers them: how
// each is named and grouped, its ports, and the settings a new node starts
// with. The list follows the service's flow checker, which refuses any other
// `type` ("unknown node type").
import type { NodeEntity } from "./model";

export interface NodeKind {
  type: string;
  label: string;
  group: string;
  // What the node does, in one line, for the palette's tooltip.
  hint: string;
  inputs: number; // 0: nothing may be wired into it
  outputs: string[]; // fixed output ports ("out" first); see outputPorts for a branch
  defaults: Record<string, unknown>;
}

// The palette's groups, in the order it shows them.
export const GROUPS = ["Sources", "Logic", "Transform", "Calls", "Finance", "Printing", "Outputs", "Wiring"] as const;

// A step that can fail has the "error" port besides "out": a wire from it
// takes the records the node failed on.
const STEP = ["out", "error"];

export const NODE_KINDS: NodeKind[] = [
  {
    type: "source",
    label: "Source",
    group: "Sources",
    hint: "Where records enter: every record whose source and machine match",
    inputs: 0,
    outputs: ["out"],
    defaults: { match: "*" },
  },
  { type: "filter", label: "Filter", group: "Logic", hint: "Keeps a record only when a condition holds", inputs: 1, outputs: STEP, defaults: { when: "" } },
  {
    type: "branch",
    label: "Branch",
    group: "Logic",
    hint: "Sends a record down the first port whose condition holds, else down “else”",
    inputs: 1,
    outputs: ["else", "error"],
    defaults: { branches: [] },
  },
  { type: "dedupe", label: "Dedupe", group: "Logic", hint: "Drops a record whose key was seen before", inputs: 1, outputs: STEP, defaults: { key: "" } },
  { type: "join", label: "Join", group: "Logic", hint: "Waits for the branches of a fork and merges them", inputs: 1, outputs: STEP, defaults: {} },
  { type: "validate", label: "Validate", group: "Logic", hint: "Checks a record against an event type's schema", inputs: 1, outputs: STEP, defaults: { schema: "" } },
  { type: "approve", label: "Approve", group: "Logic", hint: "Holds a record until a person approves it", inputs: 1, outputs: STEP, defaults: {} },
  {
    type: "transform",
    label: "Transform",
    group: "Transform",
    hint: "Changes a record with a JavaScript function or a DSL program",
    inputs: 1,
    outputs: STEP,
    defaults: { backend: "js", script: "function transform(record) {\n  return record;\n}" },
  },
  { type: "map", label: "Map", group: "Transform", hint: "Makes one record per element of a list in the record", inputs: 1, outputs: STEP, defaults: { over: "", max: 100 } },
  { type: "lookup", label: "Lookup", group: "Transform", hint: "Adds columns of a lookup table entry to the record", inputs: 1, outputs: STEP, defaults: { table: "", key: "" } },
  { type: "event", label: "Event", group: "Transform", hint: "Wraps a record as a business event of one type", inputs: 1, outputs: STEP, defaults: { event_type: "" } },
  { type: "http", label: "HTTP call", group: "Calls", hint: "Calls a REST service once per record", inputs: 1, outputs: STEP, defaults: { url: "", method: "GET" } },
  { type: "soap", label: "SOAP call", group: "Calls", hint: "Calls a SOAP operation once per record", inputs: 1, outputs: STEP, defaults: { url: "", body: "" } },
  { type: "sql", label: "SQL", group: "Calls", hint: "Runs one PostgreSQL statement per record", inputs: 1, outputs: STEP, defaults: { query: "" } },
  {
    type: "email",
    label: "E-mail",
    group: "Calls",
    hint: "Sends one e-mail per record",
    inputs: 1,
    outputs: STEP,
    defaults: { smtp: { host: "" }, from: "", to: "", subject: "" },
  },
  {
    type: "sftp",
    label: "SFTP upload",
    group: "Calls",
    hint: "Uploads one file per record to an SFTP server",
    inputs: 1,
    outputs: STEP,
    defaults: { sftp: { host: "", username: "" }, dir: "/", filename: "" },
  },
  { type: "ledger", label: "Ledger", group: "Finance", hint: "Tallies a record's amount into a ledger", inputs: 1, outputs: STEP, defaults: { ledger: "", side: "", key: "" } },
  {
    type: "reconcile",
    label: "Reconcile",
    group: "Finance",
    hint: "Compares two sides of a business day and reports the differences",
    inputs: 1,
    outputs: STEP,
    defaults: { name: "", left: {}, right: {} },
  },
  { type: "printer", label: "Printer", group: "Printing", hint: "Sends a print job per record", inputs: 1, outputs: STEP, defaults: {} },
  { type: "verify", label: "Verify", group: "Printing", hint: "Checks that a scanner read back the printed code", inputs: 1, outputs: STEP, defaults: { code: "" } },
  {
    type: "sink",
    label: "Sink",
    group: "Outputs",
    hint: "Where records leave the flow: storage, the live hub, push or a bus",
    inputs: 1,
    outputs: ["error"],
    defaults: { sink: "hub" },
  },
  { type: "link_in", label: "Link in", group: "Wiring", hint: "Receives what link-out nodes send to it", inputs: 0, outputs: ["out"], defaults: {} },
  { type: "link_out", label: "Link out", group: "Wiring", hint: "Sends records on to the link-in nodes it lists", inputs: 1, outputs: [], defaults: { links: [] } },
  { type: "subflow", label: "Sub-flow call", group: "Wiring", hint: "Runs the records through another flow tab", inputs: 1, outputs: STEP, defaults: { calls: "" } },
  { type: "subflow_in", label: "Sub-flow entry", group: "Wiring", hint: "Where the records of a sub-flow call enter its tab", inputs: 0, outputs: ["out"], defaults: {} },
  { type: "subflow_out", label: "Sub-flow exit", group: "Wiring", hint: "Where records leave a sub-flow back to its caller", inputs: 1, outputs: [], defaults: {} },
  { type: "comment", label: "Comment", group: "Wiring", hint: "A note on the canvas; it never runs", inputs: 0, outputs: [], defaults: { text: "" } },
];

export function kindOf(type: string): NodeKind | undefined {
  return NODE_KINDS.find((k) => k.type === type);
}

// The kinds of one palette group, in table order.
export function kindsIn(group: string): NodeKind[] {
  return NODE_KINDS.filter((k) => k.group === group);
}

// The output ports of one node as it is set: a branch has one port per rule
// (in rule order, each once) and "else" last unless a rule is named so.
export function outputPorts(node: Pick<NodeEntity, "type"> & Record<string, unknown>): string[] {
  const kind = kindOf(node.type);
  if (!kind) return ["out"];
  if (node.type !== "branch") return kind.outputs;
  const ports: string[] = [];
  const rules = Array.isArray(node.branches) ? node.branches : [];
  for (const rule of rules) {
    const port = rule !== null && typeof rule === "object" ? (rule as Record<string, unknown>).port : undefined;
    if (typeof port === "string" && port !== "" && !ports.includes(port)) ports.push(port);
  }
  if (!ports.includes("else")) ports.push("else");
  ports.push("error");
  return ports;
}
