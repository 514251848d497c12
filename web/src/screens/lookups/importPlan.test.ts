import { describe, expect, it } from "vitest";
import { findingPlace, importChoice } from "./importPlan";
import type { ImportReport } from "./types";

const report = (over: Partial<ImportReport>): ImportReport => ({
  ok: false,
  dry_run: true,
  mode: "merge",
  rows: 2,
  created: 0,
  updated: 0,
  deleted: 0,
  columns: ["name"],
  errors: [],
  ...over,
});
const bad = (line: number) => ({ line, message: "row has 3 fields, the header has 2" });

describe("importChoice", () => {
  it.each([
    ["a clean file is imported as it is", report({ ok: true }), "apply"],
    ["row findings in a merge: the other rows", report({ errors: [bad(3), bad(5)] }), "rest"],
    ["a finding about the whole file", report({ errors: [{ line: 0, message: "more than 100000 rows" }, bad(3)] }), "fix"],
    ["a header finding", report({ errors: [{ line: 1, message: "bad column" }] }), "fix"],
    ["no row passed", report({ rows: 0, errors: [bad(2)] }), "fix"],
    ["row findings in a replace would delete keys", report({ mode: "replace", errors: [bad(3)] }), "fix"],
    ["checking stopped at 50 findings", report({ errors: Array.from({ length: 50 }, (_, i) => bad(i + 2)) }), "fix"],
  ])("%s", (_, r, kind) => {
    expect(importChoice(r).kind).toBe(kind);
  });

  it("names the rows to leave out", () => {
    const choice = importChoice(report({ errors: [bad(3), bad(3), bad(5)] }));
    expect(choice.kind === "rest" && [...choice.skipped]).toEqual([3, 5]);
  });
});

describe("findingPlace", () => {
  it("words the line numbers", () => {
    expect([0, 1, 2, 17].map(findingPlace)).toEqual(["the file", "the header", "row 2", "row 17"]);
  });
});
