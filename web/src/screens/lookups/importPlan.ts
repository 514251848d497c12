// What the screen offers after checking a file. A clean file is imported as
// it is. A file whose only findings are about single rows can be imported
// without those rows, but only as a merge: a replace would delete the keys
// of the dropped rows from the table.
import { fileFindings, rowLines } from "./csvRows";
import type { ImportReport } from "./types";

export type ImportChoice = { kind: "apply" } | { kind: "rest"; skipped: Set<number> } | { kind: "fix"; why: string };

export function importChoice(report: ImportReport): ImportChoice {
  if (report.ok) return { kind: "apply" };
  if (fileFindings(report.errors).length > 0) return { kind: "fix", why: "The file itself has a problem; correct it and check it again." };
  if (report.rows === 0) return { kind: "fix", why: "No row of the file can be imported." };
  if (report.mode === "replace")
    return { kind: "fix", why: "Replacing the table with a file that has bad rows would delete those keys; correct the rows or merge instead." };
  // The service stops checking after 50 findings: rows past that point were
  // never looked at, so importing "the rest" would include unchecked rows.
  if (report.errors.length >= 50) return { kind: "fix", why: "The file has too many problems to list them all; correct it and check it again." };
  return { kind: "rest", skipped: rowLines(report.errors) };
}

export function findingPlace(line: number): string {
  if (line === 0) return "the file";
  if (line === 1) return "the header";
  return `row ${line}`;
}
