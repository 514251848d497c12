import { describe, expect, it } from "vitest";
import { auditQuery, exportQuery, NO_FILTERS } from "./query";

describe("auditQuery and exportQuery", () => {
  const local = (text: string) => String(new Date(text).getTime());
  it.each([
    ["no filters, no paging", NO_FILTERS, {}, {}],
    ["blank fields set no filter", { ...NO_FILTERS, actor: "   ", result: "" }, {}, {}],
    ["text fields are trimmed", { ...NO_FILTERS, actor: " ana ", action: "token." }, {}, { actor: "ana", action: "token." }],
    [
      "times go out as epoch milliseconds, until covering its whole minute",
      { ...NO_FILTERS, since: "2026-03-01T08:00", until: "2026-03-01T09:30" },
      {},
      { since: local("2026-03-01T08:00"), until: String(Number(local("2026-03-01T09:30")) + 59_999) },
    ],
    ["an until with seconds covers that second", { ...NO_FILTERS, until: "2026-03-01T09:30:15" }, {}, { until: String(Number(local("2026-03-01T09:30:15")) + 999) }],
    ["an unreadable time sets no filter", { ...NO_FILTERS, since: "soon" }, {}, {}],
    ["the paging cursor and the page size", { ...NO_FILTERS, result: "denied" }, { before: 42, limit: 50 }, { result: "denied", before: "42", limit: "50" }],
    ["a null cursor is left out", NO_FILTERS, { before: null }, {}],
    // "export" in place of the paging: the query of the CSV download.
    [
      "the CSV export asks for every matching entry the service hands out",
      { ...NO_FILTERS, actor: "ana", result: "ok" },
      "export",
      { actor: "ana", result: "ok", limit: "100000" },
    ],
    ["the CSV export without filters still sets its limit", NO_FILTERS, "export", { limit: "100000" }],
  ])("%s", (_label, filters, extra, expected) => {
    const query = typeof extra === "string" ? exportQuery(filters) : auditQuery(filters, extra);
    expect(Object.fromEntries(new URLSearchParams(query.replace(/^\?/, "")))).toEqual(expected);
    expect(query === "").toBe(Object.keys(expected).length === 0);
  });
});
