// The audit filters as the form holds them, and the query string the list
// and the CSV export both take.
import { localInputToMillis } from "../../ui/time";

export interface AuditFilters {
  actor: string;
  action: string;
  target: string;
  result: string;
  since: string; // datetime-local text, local time
  until: string;
}

export const NO_FILTERS: AuditFilters = { actor: "", action: "", target: "", result: "", since: "", until: "" };

// Empty fields set no filter; the two times go out as epoch milliseconds.
// `until` names a minute (or a second), and the whole of it is included.
export function auditQuery(filters: AuditFilters, extra: { before?: number | null; limit?: number } = {}): string {
  const params = new URLSearchParams();
  for (const key of ["actor", "action", "target", "result"] as const) {
    const value = filters[key].trim();
    if (value) params.set(key, value);
  }
  const since = localInputToMillis(filters.since);
  if (since !== null) params.set("since", String(since));
  const until = localInputToMillis(filters.until);
  if (until !== null) params.set("until", String(until + (filters.until.length > 16 ? 999 : 59_999)));
  if (extra.before !== undefined && extra.before !== null) params.set("before", String(extra.before));
  if (extra.limit !== undefined) params.set("limit", String(extra.limit));
  const text = params.toString();
  return text ? `?${text}` : "";
}

// The CSV export asks for the most the service hands out in one file; left
// out, the service would stop at its default and cut a large export short.
export const EXPORT_LIMIT = 100_000;

export function exportQuery(filters: AuditFilters): string {
  return auditQuery(filters, { limit: EXPORT_LIMIT });
}
