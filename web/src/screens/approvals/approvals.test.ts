import { describe, expect, it } from "vitest";
import { amountText, approvalsQuery, NO_FILTERS, noteProblem, whoDecides } from "./approvals";

const params = (q: string) => Object.fromEntries(new URLSearchParams(q.slice(1)));

describe("approvalsQuery", () => {
  it.each([
    ["waiting ones by default", NO_FILTERS, { status: "pending", limit: "50", offset: "0" }],
    ["a trimmed search and the caller's own", { status: "all", q: " A-1 ", mine: true }, { status: "all", q: "A-1", mine: "true", limit: "50", offset: "0" }],
  ])("%s", (_, filters, expected) => {
    expect(params(approvalsQuery(filters, 0, 50))).toEqual(expected);
  });
});

describe("whoDecides", () => {
  it.each([
    [{ role: "editor", users: [] }, "the editor role or above"],
    [{ role: "operator", users: ["ana", " ", "bo@plant.example"] }, "the operator role or above, or ana, bo@plant.example"],
    // A role the service does not know is decided by administrators only.
    [{ role: "", users: [] }, "the admin role or above"],
    [{ role: "supervisor", users: [] }, "the admin role or above"],
  ])("%j", (approval, words) => {
    expect(whoDecides(approval)).toBe(words);
  });
});

describe("noteProblem", () => {
  it.each([
    ["approve", "", null],
    ["reject", "   ", "Say why the record is rejected."],
    ["reject", "wrong cost centre", null],
    ["approve", "x".repeat(2001), "The note is longer than 2000 characters."],
    ["approve", ` ${"x".repeat(2000)} `, null],
  ] as const)("%s with %j", (decision, note, problem) => {
    expect(noteProblem(decision, note)).toBe(problem);
  });
});

describe("amountText", () => {
  it("shows no amount as nothing and an amount with its currency", () => {
    expect(amountText({ amount: null, currency: "EUR" })).toBe("");
    expect(amountText({ amount: 12.5, currency: "EUR" })).toMatch(/^12[.,]50 EUR$/);
  });
  // The decimal mark and the minus sign are the browser's; the digits are not.
  it.each([
    [1.25, /^1[.,]25 EUR$/],
    [0.004, /^0[.,]004 EUR$/],
    [12.345678, /^12[.,]345678 EUR$/],
    [-0.5, /^[-\u2212]0[.,]50 EUR$/],
  ])("shows every place of %s", (amount, text) => expect(amountText({ amount, currency: "EUR" })).toMatch(text));
});
