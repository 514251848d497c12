// Turns the service's comparison of two versions into lines a person reads:
// a changed setting that holds an object is followed down to the values that
// differ ("headers.Accept: "a" → "b""), layout-only changes become one note,
// and the counts become one sentence.
import type { EdgeRecord, FieldChange } from "./types";

export type ChangeWhat = "set" | "cleared" | "changed";

export interface ChangeLine {
  path: string;
  what: ChangeWhat;
  from: string;
  to: string;
}

const SHORT = 120;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isUnset(value: unknown): boolean {
  return value === null || value === undefined;
}

export function sameJson(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((item, i) => sameJson(item, b[i]));
  }
  if (isPlainObject(a) || isPlainObject(b)) {
    if (!isPlainObject(a) || !isPlainObject(b)) return false;
    const keys = Object.keys(a);
    if (keys.length !== Object.keys(b).length) return false;
    return keys.every((k) => k in b && sameJson(a[k], b[k]));
  }
  return a === b;
}

// A value as it reads in one line: texts quoted, nothing as "not set", long
// values cut (the full text stays available to the caller).
export function showValue(value: unknown, limit = SHORT): string {
  if (isUnset(value)) return "not set";
  const text = JSON.stringify(value) ?? String(value);
  return text.length > limit ? `${text.slice(0, limit - 1)}…` : text;
}

function expand(path: string, from: unknown, to: unknown, out: ChangeLine[]): void {
  if (isPlainObject(from) && isPlainObject(to)) {
    const keys = [...new Set([...Object.keys(from), ...Object.keys(to)])].sort();
    for (const key of keys) {
      if (key in from && key in to && sameJson(from[key], to[key])) continue;
      expand(`${path}.${key}`, from[key], to[key], out);
    }
    return;
  }
  // Lists of the same length (registers, tags, headers) are compared item by
  // item; a list that grew or shrank is shown whole.
  if (Array.isArray(from) && Array.isArray(to) && from.length === to.length) {
    from.forEach((item, i) => {
      if (!sameJson(item, to[i])) expand(`${path}[${i}]`, item, to[i], out);
    });
    return;
  }
  const what: ChangeWhat = isUnset(from) ? "set" : isUnset(to) ? "cleared" : "changed";
  out.push({ path, what, from: showValue(from), to: showValue(to) });
}

// The readable lines of a node's (or edge's, or the document's) changed
// fields; layout fields are left to `layoutNote`.
export function changeLines(changes: FieldChange[]): ChangeLine[] {
  const out: ChangeLine[] = [];
  for (const change of changes) {
    if (change.cosmetic) continue;
    expand(change.field, change.from, change.to, out);
  }
  return out;
}

// What the layout-only fields of a change amount to, or "" when none changed.
export function layoutNote(changes: FieldChange[]): string {
  const fields = new Set(changes.filter((c) => c.cosmetic).map((c) => c.field));
  const notes: string[] = [];
  if (fields.has("x") || fields.has("y")) notes.push("moved on the canvas");
  if (["w", "h", "width", "height"].some((f) => fields.has(f))) notes.push("resized");
  if (fields.has("color")) notes.push("recoloured");
  return notes.join(", ");
}

const COUNTS: [key: string, one: string, many: string][] = [
  ["nodes_added", "node added", "nodes added"],
  ["nodes_removed", "node removed", "nodes removed"],
  ["nodes_changed", "node changed", "nodes changed"],
  ["edges_added", "connection added", "connections added"],
  ["edges_removed", "connection removed", "connections removed"],
  ["edges_changed", "connection changed", "connections changed"],
  ["flows_changed", "flow tab changed", "flow tabs changed"],
  ["catalogue_changed", "event type changed", "event types changed"],
  ["lookups_changed", "lookup table changed", "lookup tables changed"],
];

export function summaryText(summary: Record<string, number>, identical: boolean, docChanges = 0): string {
  if (identical) return "The two versions are the same.";
  const parts = COUNTS.filter(([key]) => (summary[key] ?? 0) > 0).map(
    ([key, one, many]) => `${summary[key]} ${summary[key] === 1 ? one : many}`,
  );
  if (docChanges > 0) parts.push(`${docChanges} document ${docChanges === 1 ? "setting" : "settings"} changed`);
  return parts.length ? `${parts.join(", ")}.` : "Only details changed.";
}

// "a → b", naming the output when it is not the default one.
export function edgeText(edge: Pick<EdgeRecord, "from" | "to" | "from_port">): string {
  const port = typeof edge.from_port === "string" && edge.from_port !== "out" ? ` (${edge.from_port})` : "";
  return `${edge.from}${port} → ${edge.to}`;
}
