// Creates a table: its name and kind, which cannot change later, and who
// looks after it. Columns come with the first entries or import.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { useAction } from "../../ui/Action";
import type { LookupKind } from "./types";

export function NewTableForm({ existing, onCreated }: { existing: string[]; onCreated: (name: string) => Promise<void> }) {
  const [name, setName] = useState("");
  const [kind, setKind] = useState<LookupKind>("codelist");
  const [description, setDescription] = useState("");
  const [owner, setOwner] = useState("");
  const { busy, error, perform } = useAction("create the table");
  // Saving under a name in use would rewrite that table's description and
  // owner instead of making a new one.
  const taken = existing.includes(name.trim());
  const submit = () =>
    perform(async () => {
      const table = name.trim();
      await api.put(`/api/lookups/${seg(table)}`, { kind, description, owner });
      setName("");
      setDescription("");
      await onCreated(table);
    });
  return (
    <form
      id="lookup-new"
      className="lookup-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h3>New table</h3>
      <label>
        Name <input id="lookup-new-name" value={name} onChange={(e) => setName(e.target.value)} required />
      </label>
      <label>
        Kind{" "}
        <select id="lookup-new-kind" value={kind} onChange={(e) => setKind(e.target.value as LookupKind)}>
          <option value="codelist">code list</option>
          <option value="xref">cross-reference</option>
        </select>
      </label>
      <label>
        Description <input id="lookup-new-description" value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label>
        Owner <input id="lookup-new-owner" value={owner} onChange={(e) => setOwner(e.target.value)} />
      </label>
      <button type="submit" id="lookup-new-create" disabled={busy || name.trim() === "" || taken}>
        Create
      </button>
      {taken && (
        <span className="error" id="lookup-new-taken">
          A table named {name.trim()} already exists.
        </span>
      )}
      {error && (
        <span className="error" role="alert">
          {error}
        </span>
      )}
    </form>
  );
}
