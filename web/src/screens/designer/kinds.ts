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

export const NODE_KINDS: NodeKind[] = [];

export function kindOf(type: string): NodeKind | undefined {
  return NODE_KINDS.find((k) => k.type === type);
}
