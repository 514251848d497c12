// Adds one entry or changes one: the key, then a text box per column.
import { useState } from "react";
import { api } from "../../api/client";
import { useAction } from "../../ui/Action";
import { cellText, editedValues, formColumns } from "./entryEdit";
import { tablePath } from "./paths";
import type { LookupEntry, LookupTable } from "./types";

export function EntryForm({
  table,
  entry,
  onSaved,
  onCancel,
}: {
  table: LookupTable;
  entry: LookupEntry | null;
  onSaved: () => void;
  onCancel: () => void;
}) {
  const stored = entry?.values ?? {};
  const [key, setKey] = useState(entry?.key ?? "");
  const [columns, setColumns] = useState(() => formColumns(table.columns, stored));
  const [texts, setTexts] = useState<Record<string, string>>(() => Object.fromEntries(columns.map((c) => [c, cellText(stored[c])])));
  const [newColumn, setNewColumn] = useState("");
  const { busy, error, perform } = useAction(entry ? `save ${entry.key}` : "add the entry");

  const save = () =>
    perform(async () => {
      await api.post(tablePath(table.name, "/entries"), { entries: [{ key, values: editedValues(stored, texts) }] });
      onSaved();
    });
  const addColumn = () => {
    const name = newColumn.trim();
    if (name === "" || columns.includes(name)) return;
    setColumns([...columns, name]);
    setTexts({ ...texts, [name]: "" });
    setNewColumn("");
  };

  return (
    <form
      id="entry-form"
      className="lookup-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h4>{entry ? `Change ${entry.key}` : "New entry"}</h4>
      <label>
        Key <input id="entry-key" value={key} readOnly={entry !== null} onChange={(e) => setKey(e.target.value)} required />
      </label>
      {columns.map((c) => (
        <label key={c}>
          {c} <input id={`entry-value-${c}`} value={texts[c] ?? ""} onChange={(e) => setTexts({ ...texts, [c]: e.target.value })} />
        </label>
      ))}
      <label>
        Another column{" "}
        <input id="entry-new-column" value={newColumn} onChange={(e) => setNewColumn(e.target.value)} placeholder="column name" />
      </label>
      <button type="button" className="secondary" onClick={addColumn} disabled={newColumn.trim() === ""}>
        Add column
      </button>
      <button type="submit" id="entry-save" disabled={busy || key === ""}>
        Save
      </button>
      <button type="button" className="secondary" onClick={onCancel}>
        Cancel
      </button>
      {error && (
        <span className="error" role="alert" id="entry-error">
          {error}
        </span>
      )}
    </form>
  );
}
