// The palette's search: a kind matches when every word typed appears in its
// name, its group, its type or its one line of help, ignoring case.
import type { NodeKind } from "../kinds";

export function matchKinds(kinds: NodeKind[], query: string): NodeKind[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return kinds;
  return kinds.filter((k) => {
    const text = `${k.label} ${k.group} ${k.type} ${k.hint}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}
