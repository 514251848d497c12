import { describe, expect, it } from "vitest";
import { bulkFilter, bulkOutcome, bulkQuestion, casesQuery, eventText, filterProblem, kindText, money, NO_FILTERS, reportsQuery, statusBody, statusProblem, type StatusForm } from "./cases";

const params = (q: string) => Object.fromEntries(new URLSearchParams(q.slice(1)));

describe("casesQuery", () => {
  it.each([
    ["active cases by default", NO_FILTERS, { status: "active", limit: "50", offset: "0" }],
    ["trimmed filters, empty ones left out", { ...NO_FILTERS, status: "all", ledger: " hub-vs-bank ", q: "A-1", minAmount: " 10 ", assignee: "  " }, { status: "all", ledger: "hub-vs-bank", q: "A-1", min_amount: "10", limit: "50", offset: "0" }],
  ])("%s", (_, filters, expected) => {
    expect(params(casesQuery(filters, 0, 50))).toEqual(expected);
  });

  it("leaves the page out of a download", () => {
    expect(params(casesQuery({ ...NO_FILTERS, kind: "missing_left" }))).toEqual({ status: "active", kind: "missing_left" });
  });
});

describe("bulkFilter", () => {
  // The service reads the body's amount as a number and refuses text.
  it("sends the smallest amount as a number", () => {
    expect(bulkFilter({ ...NO_FILTERS, minAmount: "12.5", from: "2026-03-01" })).toEqual({ status: "active", min_amount: 12.5, from: "2026-03-01" });
  });
});

describe("filterProblem", () => {
  it.each([
    [{}, null],
    [{ from: "2026-3-1" }, "The first day is not a date (YYYY-MM-DD)."],
    [{ to: "tomorrow" }, "The last day is not a date (YYYY-MM-DD)."],
    [{ minAmount: "-1" }, "The smallest amount must be a number of zero or more."],
    [{ minAmount: "ten" }, "The smallest amount must be a number of zero or more."],
  ])("%j", (change, expected) => {
    expect(filterProblem({ ...NO_FILTERS, ...change })).toBe(expected);
  });
});

const form = (change: Partial<StatusForm>): StatusForm => ({ status: "resolved", resolution: "matched", comment: "", reference: "", ...change });

describe("statusProblem", () => {
  it.each([
    ["a match needs nothing more", form({}), null],
    ["resolving needs a resolution", form({ resolution: "" }), "Say how it was resolved: matched, corrected or written off."],
    ["a write-off needs its reason", form({ resolution: "written_off", comment: "  " }), "Say why it is written off."],
    ["a write-off with its reason", form({ resolution: "written_off", comment: "below threshold" }), null],
    ["ignoring needs its reason", form({ status: "ignored", resolution: "" }), "Say why the case is ignored."],
    ["a reference only with a correction", form({ reference: "JE-7" }), "A reference goes only with a correction."],
    ["a correction with its reference", form({ resolution: "corrected", reference: "JE-7" }), null],
    ["a note the service would cut", form({ comment: "x".repeat(2001) }), "A note is longer than 2000 characters."],
  ])("%s", (_, f, expected) => {
    expect(statusProblem(f)).toBe(expected);
  });
});

describe("statusBody", () => {
  it.each([
    ["a resolution with its note", form({ comment: " booked late " }), { status: "resolved", resolution: "matched", comment: "booked late" }],
    // A resolution left in the form from an earlier choice is not sent.
    ["no resolution unless resolving", form({ status: "investigating" }), { status: "investigating" }],
    ["a correction's reference", form({ resolution: "corrected", reference: " JE-7 " }), { status: "resolved", resolution: "corrected", reference: "JE-7" }],
  ])("%s", (_, f, expected) => {
    expect(statusBody(f)).toEqual(expected);
  });
});

describe("bulk change", () => {
  it.each([
    [1, "This changes 1 case, every one the filters match."],
    [40, "This changes 40 cases, every one the filters match."],
    [500, "This changes 500 cases, every one the filters match."],
    [612, "The filters match 612 cases, more than the 500 one change takes: the service refuses it and changes none. Narrow the filters first."],
  ])("asks about %i cases", (total, question) => {
    expect(bulkQuestion(total)).toBe(question);
  });

  it("says which cases were refused and why", () => {
    expect(bulkOutcome({ matched: 3, updated: 1, failed: [{ id: 4, error: "the case is already resolved" }, { id: 9, error: null }] })).toBe(
      "1 of 3 changed; not changed: #4: the case is already resolved; #9: refused.",
    );
    expect(bulkOutcome({ matched: 2, updated: 2, failed: [] })).toBe("2 of 2 changed.");
  });
});

describe("kindText", () => {
  const sides = [
    { label: "hub", ledger: "pay", side: "hub" },
    { label: "bank", ledger: "pay", side: "bank" },
  ];
  it.each([
    [{ kind: "missing_left" as const, sides }, "missing in hub"],
    [{ kind: "missing_right" as const, sides }, "missing in bank"],
    [{ kind: "missing_right" as const, sides: [] }, "missing on the second side"],
    [{ kind: "amount_mismatch" as const, sides }, "amounts differ"],
  ])("%j", (c, expected) => {
    expect(kindText(c)).toBe(expected);
  });
});

describe("eventText", () => {
  it.each([
    ["created", {}, "opened by a reconciliation run"],
    ["assigned", { from: null, to: "ana" }, "assigned to ana"],
    ["unassigned", { from: "ana", to: null }, "unassigned (was ana)"],
    ["status", { from: "open", to: "resolved", resolution: "corrected", reference: "JE-7", comment: "fixed" }, "moved from open to resolved, corrected (reference JE-7): “fixed”"],
    // An action this screen does not know is shown as the service names it.
    ["merged", null, "merged"],
  ])("%s", (action, detail, expected) => {
    expect(eventText(action, detail)).toBe(expected);
  });
});

describe("reportsQuery", () => {
  it.each([
    [{ name: "", day: "", only: "all" as const }, { limit: "50", offset: "0" }],
    [{ name: " hub-vs-bank ", day: "2026-03-30", only: "failed" as const }, { name: "hub-vs-bank", day: "2026-03-30", ok: "false", limit: "50", offset: "0" }],
  ])("%j", (f, expected) => {
    expect(params(reportsQuery(f, 0, 50))).toEqual(expected);
  });
});

describe("money", () => {
  // The decimal mark and the minus sign are the browser's; the digits are not.
  it.each([
    [1.25, /^1[.,]25$/],
    [0.004, /^0[.,]004$/],
    [12.345678, /^12[.,]345678$/],
    [-0.5, /^[-\u2212]0[.,]50$/],
  ])("%s", (value, text) => expect(money(value)).toMatch(text));
});
