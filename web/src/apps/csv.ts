// A table's rows as CSV text for the export button: one column per table
// column, values as the page shows them before formatting.
import { asText } from "./evaluate";
import { readPath } from "./format";

// A cell a spreadsheet would take for a formula gets a quote in front, as
// the service's own CSV files do: record text is the app users' to write.
// A signed number stays a number.
const NUMBER = /^[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan)$/i;
const unformula = (text: string) => (/^[=+\-@\t\r]/.test(text) && !NUMBER.test(text) ? `'${text}` : text);
const quoted = (text: string) => (/[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text);
const cell = (text: string) => quoted(unformula(text));

export function toCsv(rows: unknown[], columns: { field: string; label?: string }[]): string {
  const head = columns.map((c) => cell(c.label ?? c.field)).join(",");
  const body = rows.map((row) => columns.map((c) => cell(asText(readPath(row, c.field)))).join(","));
  return [head, ...body].join("\n") + "\n";
}
