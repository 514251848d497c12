import { describe, expect, it } from "vitest";
import { logQuery, NO_FILTERS } from "./query";

const params = (q: string) => Object.fromEntries(new URLSearchParams(q.slice(1)));
const utc = (local: string, plus = 0) => new Date(new Date(local).getTime() + plus).toISOString();

describe("logQuery", () => {
  it.each([
    ["no filters send only the limit", NO_FILTERS, { limit: "100" }],
    ["blank text fields set no filter, others are trimmed", { ...NO_FILTERS, type: " ", subject: " INV-7 ", source: "erp" }, { subject: "INV-7", source: "erp", limit: "100" }],
    [
      "business times go out in UTC, the end covering its whole minute",
      { ...NO_FILTERS, from: "2026-03-01T08:00", to: "2026-03-01T09:30" },
      { from: utc("2026-03-01T08:00"), to: utc("2026-03-01T09:30", 59_999), limit: "100" },
    ],
    ["an end with seconds covers that second", { ...NO_FILTERS, to: "2026-03-01T09:30:15" }, { to: utc("2026-03-01T09:30:15", 999), limit: "100" }],
    ["an unreadable time sets no filter", { ...NO_FILTERS, from: "soon", limit: 500 }, { limit: "500" }],
  ])("%s", (_, filters, expected) => {
    expect(params(logQuery(filters))).toEqual(expected);
  });
});
