// The event log's filters as the form holds them, and the query string the
// log route takes. The business times go out as RFC 3339 in UTC; `to`
// names a minute (or a second) and includes all of it.
import { localInputToMillis } from "../../ui/time";

export interface LogFilters {
  type: string;
  subject: string;
  correlation_id: string;
  source: string;
  from: string; // datetime-local text, local time
  to: string;
  limit: number;
}

export const NO_FILTERS: LogFilters = { type: "", subject: "", correlation_id: "", source: "", from: "", to: "", limit: 100 };

export function logQuery(filters: LogFilters): string {
  const params = new URLSearchParams();
  for (const key of ["type", "subject", "correlation_id", "source"] as const) {
    const value = filters[key].trim();
    if (value) params.set(key, value);
  }
  const from = localInputToMillis(filters.from);
  if (from !== null) params.set("from", new Date(from).toISOString());
  const to = localInputToMillis(filters.to);
  if (to !== null) params.set("to", new Date(to + (filters.to.length > 16 ? 999 : 59_999)).toISOString());
  params.set("limit", String(filters.limit));
  return `?${params.toString()}`;
}
