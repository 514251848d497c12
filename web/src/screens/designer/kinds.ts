// The node kinds a flow document may hold, as the palette offers them: how
// each is named and grouped, its ports, and the settings a new node starts
// with. The list is generated from the service's kind list, the one its flow
// checker accepts; any other `type` is refused ("unknown node type").
import { GENERATED_NODE_KINDS } from "./kinds.generated";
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

// The service's kinds in palette order: by group, in the service's order
// inside a group. A step that can fail has the "error" port besides "out":
// a wire from it takes the records the node failed on.
export const NODE_KINDS: NodeKind[] = GROUPS.flatMap((group) =>
  GENERATED_NODE_KINDS.filter((k) => k.group === group).map((k) => ({ ...k, outputs: [...k.outputs], defaults: { ...k.defaults } })),
);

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
