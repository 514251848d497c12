// The line board in words: the line's state, its verification rate and
// the query strings of the report and the traceability search.

export const LINE_STATE: Record<string, string> = { ok: "running well", warning: "needs a look", alarm: "alarm", down: "down" };

export function rateText(rate: number | null | undefined): string {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return "—";
  // The service gives a fraction; people read percentages.
  return `${(rate * 100).toFixed(1)} %`;
}

export function lineName(line: string | null): string {
  return line ?? "printers without a line";
}

export function reportQuery(day: string, shift: string, line: string, format: "json" | "csv" | "html"): string {
  const params = new URLSearchParams();
  if (day) params.set("day", day);
  if (shift.trim()) params.set("shift", shift.trim());
  if (line.trim()) params.set("line", line.trim());
  params.set("format", format);
  return `?${params.toString()}`;
}

// A search by lot, or by a printed serial (the code on the pack).
export function traceQuery(by: "lot" | "code", text: string): string | null {
  const value = text.trim();
  if (!value) return null;
  return `?${new URLSearchParams({ [by]: value, limit: "200" }).toString()}`;
}
