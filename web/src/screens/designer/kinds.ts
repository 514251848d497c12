// The node kinds the palette offers: how each is named and grouped, its
// ports, and the settings a new node starts with.

export interface NodeKind {
  type: string;
  label: string;
  group: string;
  inputs: number; // 0 for a source
  outputs: string[]; // output port names; "out" first
  defaults: Record<string, unknown>;
}

export const NODE_KINDS: NodeKind[] = [
  { type: "source", label: "Source", group: "Sources", inputs: 0, outputs: ["out"], defaults: { match: "*" } },
  { type: "filter", label: "Filter", group: "Logic", inputs: 1, outputs: ["out"], defaults: { when: "" } },
  { type: "map", label: "Map", group: "Transform", inputs: 1, outputs: ["out"], defaults: {} },
  { type: "transform", label: "Transform", group: "Transform", inputs: 1, outputs: ["out", "err"], defaults: {} },
  { type: "sink", label: "Sink", group: "Outputs", inputs: 1, outputs: ["out"], defaults: { sink: "hub" } },
];

export function kindOf(type: string): NodeKind | undefined {
  return NODE_KINDS.find((k) => k.type === type);
}
