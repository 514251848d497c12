// A table's entries, a page at a time, searched by key or value; editors
// add, change and remove entries one by one (bulk loads go through the CSV
// import).
import { useState } from "react";
import { api } from "../../api/client";
import { Action } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table, type Column } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { EntryForm } from "./EntryForm";
import { cellText, entriesQuery, formAfterRemove } from "./entryEdit";
import { tablePath } from "./paths";
import type { EntriesPage, LookupEntry, LookupTable } from "./types";

const PAGE = 50;

export function EntriesPanel({ table, editor, onChanged }: { table: LookupTable; editor: boolean; onChanged: () => void }) {
  const [typed, setTyped] = useState("");
  const [search, setSearch] = useState("");
  const [offset, setOffset] = useState(0);
  // The entry in the form: null for none, "" for a new one.
  const [editing, setEditing] = useState<LookupEntry | "new" | null>(null);
  const page = useApi<EntriesPage>(tablePath(table.name, `/entries${entriesQuery(search, offset, PAGE)}`));

  const refresh = () => {
    void page.reload();
    onChanged();
  };
  const saved = () => {
    setEditing(null);
    refresh();
  };
  const remove = async (key: string) => {
    await api.post(tablePath(table.name, "/entries/delete"), { keys: [key] });
    setEditing((e) => formAfterRemove(e, key));
    refresh();
  };

  const columns: Column<LookupEntry>[] = [
    { title: "Key", cell: (e) => <code>{e.key}</code> },
    ...table.columns.map((c) => ({ title: c, cell: (e: LookupEntry) => cellText(e.values[c]) })),
    { title: "Changed", cell: (e) => localTime(e.updated_at) },
  ];
  if (editor)
    columns.push({
      title: "",
      cell: (e) => (
        <span className="row-actions">
          <button type="button" className="secondary" id={`entry-edit-${e.key}`} onClick={() => setEditing(e)}>
            Edit
          </button>
          <Action
            id={`entry-delete-${e.key}`}
            className="secondary"
            label="Remove"
            doing={`remove ${e.key}`}
            confirm={`Remove the entry ${e.key} from ${table.name}?`}
            run={() => remove(e.key)}
          />
        </span>
      ),
    });

  return (
    <div id="lookup-entries">
      <h4>Entries</h4>
      <form
        className="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          setSearch(typed);
          setOffset(0);
        }}
      >
        <input id="entry-search" type="search" placeholder="Search keys and values" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button type="submit" className="secondary" id="entry-search-go">
          Search
        </button>
        {editor && (
          <button type="button" id="entry-new" onClick={() => setEditing("new")}>
            Add entry
          </button>
        )}
      </form>
      {editing !== null && (
        <EntryForm table={table} entry={editing === "new" ? null : editing} onSaved={saved} onCancel={() => setEditing(null)} />
      )}
      <AsyncView
        loaded={page}
        what="the entries"
        isEmpty={(p) => p.entries.length === 0}
        empty={search ? `No entry matches “${search}”.` : offset > 0 ? "There are no more entries." : "This table has no entries yet."}
      >
        {(p) => (
          <>
            <p className="muted" id="entry-count">
              {search ? `${p.total} entries match “${search}”` : `${p.total} entries`}; showing {offset + 1} to {offset + p.entries.length}.
            </p>
            <Table id="entry-table" rowKey={(e) => e.key} rows={p.entries} columns={columns} />
          </>
        )}
      </AsyncView>
      <div className="toolbar">
        <button type="button" className="secondary" id="entry-prev" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
          Previous
        </button>
        <button
          type="button"
          className="secondary"
          id="entry-next"
          disabled={!page.data || offset + page.data.entries.length >= page.data.total}
          onClick={() => setOffset(offset + PAGE)}
        >
          Next
        </button>
      </div>
    </div>
  );
}
