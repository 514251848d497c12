// A table's rows as CSV text for the export button: one column per table
// column, values as the page shows them before formatting.
import { asText } from "./evaluate";
import { readPath } from "./format";

const cell = (text: string) => (/[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text);

export function toCsv(rows: unknown[], columns: { field: string; label?: string }[]): string {
  const head = columns.map((c) => cell(c.label ?? c.field)).join(",");
  const body = rows.map((row) => columns.map((c) => cell(asText(readPath(row, c.field)))).join(","));
  return [head, ...body].join("\n") + "\n";
}
