// The dead-letter filter as the screen holds it, and how it becomes the
// list's query and the body of a bulk action. Times are picked in local
// time; the service compares its UTC time stamps as text, so a bound is
// written in the same form ("2026-03-01T06:00:00+00:00").

export type StatusFilter = "open" | "replayed" | "discarded" | "superseded" | "all";

export interface LetterFilter {
  status: StatusFilter;
  node: string;
  source: string;
  q: string; // part of the error text, machine id or source
  since: string; // a datetime-local value, or ""
  until: string;
}

export const NO_FILTER: LetterFilter = { status: "open", node: "", source: "", q: "", since: "", until: "" };

// A picked local time as a bound on the stored UTC time stamps. The end of a
// range includes the whole picked minute (or second).
export function utcBound(local: string, end: boolean): string {
  const picked = new Date(local);
  if (Number.isNaN(picked.getTime())) return "";
  const withSeconds = /T\d\d:\d\d:\d\d/.test(local);
  const at = end ? new Date(picked.getTime() + (withSeconds ? 999 : 59_999)) : picked;
  const iso = at.toISOString(); // 2026-03-01T06:00:59.999Z
  return end ? `${iso.slice(0, 23)}999+00:00` : `${iso.slice(0, 19)}+00:00`;
}

// The filters that narrow a bulk action, as the service counts them: the
// status alone does not.
function narrowing(filter: LetterFilter): Record<string, string> {
  const out: Record<string, string> = {};
  for (const key of ["node", "source", "q"] as const) {
    const text = filter[key].trim();
    if (text) out[key] = text;
  }
  const since = filter.since ? utcBound(filter.since, false) : "";
  const until = filter.until ? utcBound(filter.until, true) : "";
  if (since) out.since = since;
  if (until) out.until = until;
  return out;
}

export function isNarrowed(filter: LetterFilter): boolean {
  return Object.keys(narrowing(filter)).length > 0;
}

export function listPath(filter: LetterFilter, limit: number, offset: number): string {
  const query = new URLSearchParams({ status: filter.status, ...narrowing(filter), limit: String(limit), offset: String(offset) });
  return `/api/pipeline/dead-letters?${query}`;
}

// The body of a bulk replay or discard over the open letters the filter
// shows. `confirmAll` is only ever set after the operator confirmed acting
// on every open letter.
export function bulkBody(filter: LetterFilter, confirmAll: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = { status: "open", ...narrowing(filter) };
  if (!isNarrowed(filter) && confirmAll) body.confirm_all = true;
  return body;
}

// The narrowing filters in words, for the confirmation of a bulk action;
// empty when none is set.
export function describeFilter(filter: LetterFilter): string {
  const parts: string[] = [];
  if (filter.node.trim()) parts.push(`failed at node "${filter.node.trim()}"`);
  if (filter.source.trim()) parts.push(`from source "${filter.source.trim()}"`);
  if (filter.q.trim()) parts.push(`mentioning "${filter.q.trim()}"`);
  if (filter.since) parts.push(`parked from ${new Date(filter.since).toLocaleString()}`);
  if (filter.until) parts.push(`parked until ${new Date(filter.until).toLocaleString()}`);
  return parts.join(", ");
}
