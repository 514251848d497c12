// The filter's way to the service: local times as UTC text bounds, which
// filters narrow a bulk action, and when a bulk body may carry confirm_all.
import { describe, expect, it } from "vitest";
import { bulkBody, isNarrowed, listPath, NO_FILTER, utcBound, type LetterFilter } from "./filters";

// Fixed so that the local-to-UTC shift is known (UTC+1 in winter, +2 in summer).
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Europe/Berlin";

describe("utcBound", () => {
  it.each([
    ["a winter minute, start", "2026-01-15T08:30", false, "2026-01-15T07:30:00+00:00"],
    ["a winter minute, end takes the whole minute", "2026-01-15T08:30", true, "2026-01-15T07:30:59.999999+00:00"],
    ["a summer minute shifts by two hours", "2026-07-01T00:10", false, "2026-06-30T22:10:00+00:00"],
    ["an end given to the second takes that second", "2026-01-15T08:30:15", true, "2026-01-15T07:30:15.999999+00:00"],
    ["an unreadable value is no bound", "soon", false, ""],
  ])("%s", (_, local, end, expected) => {
    expect(utcBound(local, end)).toBe(expected);
  });

  it("keeps the stored form of the same second inside an end bound", () => {
    const end = utcBound("2026-01-15T08:30", true);
    for (const stored of ["2026-01-15T07:30:59+00:00", "2026-01-15T07:30:59.5+00:00", "2026-01-15T07:30:00.000001+00:00"])
      expect(stored <= end).toBe(true);
    expect("2026-01-15T07:31:00+00:00" <= end).toBe(false);
  });
});

describe("bulk selection", () => {
  const filtered = (patch: Partial<LetterFilter>): LetterFilter => ({ ...NO_FILTER, ...patch });

  it.each([
    ["nothing set", filtered({}), false],
    ["only a status", filtered({ status: "all" }), false],
    ["a node of spaces", filtered({ node: "   " }), false],
    ["a node", filtered({ node: "check" }), true],
    ["an error text", filtered({ q: "qty" }), true],
    ["a start time", filtered({ since: "2026-01-15T08:30" }), true],
  ])("%s narrows: %s", (_, filter, narrowed) => {
    expect(isNarrowed(filter)).toBe(narrowed);
  });

  it("sends confirm_all only for an unfiltered, confirmed request", () => {
    expect(bulkBody(NO_FILTER, false)).toEqual({ status: "open" });
    expect(bulkBody(NO_FILTER, true)).toEqual({ status: "open", confirm_all: true });
    expect(bulkBody(filtered({ node: " check " }), true)).toEqual({ status: "open", node: "check" });
  });

  it("acts on open letters whatever status the list shows", () => {
    expect(bulkBody(filtered({ status: "discarded", q: "x" }), true)).toEqual({ status: "open", q: "x" });
  });
});

describe("listPath", () => {
  it("sends the status, trimmed texts, bounds and the page", () => {
    const path = listPath({ ...NO_FILTER, status: "all", node: " check ", since: "2026-01-15T08:30" }, 50, 100);
    const query = new URLSearchParams(path.split("?")[1]);
    expect(path.startsWith("/api/pipeline/dead-letters?")).toBe(true);
    expect(Object.fromEntries(query)).toEqual({
      status: "all",
      node: "check",
      since: "2026-01-15T07:30:00+00:00",
      limit: "50",
      offset: "100",
    });
  });
});
