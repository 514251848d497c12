// Editing an entry as one text box per column. Cells hold text; a value
// that is not text (a number, a flag, a list) shows as its JSON and is kept
// as it was unless its box is changed.
import type { EntryValues, LookupEntry } from "./types";

export function cellText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  return JSON.stringify(value);
}

// The values to send: every column of the form, members the form does not
// show kept as stored. An empty box on a column the entry lacked stays out.
export function editedValues(stored: EntryValues, texts: Record<string, string>): EntryValues {
  const values: EntryValues = { ...stored };
  for (const [column, text] of Object.entries(texts)) {
    if (text === cellText(stored[column])) continue;
    if (text === "" && !(column in stored)) continue;
    values[column] = text;
  }
  return values;
}

// The columns the form offers: the table's, then any the entry holds
// beyond them.
export function formColumns(tableColumns: string[], stored: EntryValues): string[] {
  return [...tableColumns, ...Object.keys(stored).filter((c) => !tableColumns.includes(c))];
}

export function entriesQuery(search: string, offset: number, limit: number): string {
  const params = new URLSearchParams();
  if (search !== "") params.set("q", search);
  params.set("limit", String(limit));
  params.set("offset", String(offset));
  return `?${params.toString()}`;
}

// The form left open after an entry is removed: closed only when it was
// that entry's, so that values typed for another entry are kept.
export function formAfterRemove(editing: LookupEntry | "new" | null, removed: string): LookupEntry | "new" | null {
  return editing !== null && editing !== "new" && editing.key === removed ? null : editing;
}
