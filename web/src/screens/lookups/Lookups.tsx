// Lookup tables: the code lists and cross-references that flows read. Every
// table with its size and the flow nodes that use it; a table's entries to
// search and edit, its CSV import (checked first) and export.
import { useState } from "react";
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { NewTableForm } from "./NewTableForm";
import { TablePanel } from "./TablePanel";
import type { LookupTable, TablesReply } from "./types";
import "./lookups.css";

const KIND: Record<string, string> = { codelist: "code list", xref: "cross-reference" };

export function usedBy(table: LookupTable): string {
  if (table.referenced_by.length === 0) return "not used";
  return table.referenced_by.map((u) => `${u.node_label} (${u.flow_name})`).join(", ");
}

export default function Lookups() {
  const { me } = useSession();
  const tables = useApi<TablesReply>("/api/lookups", 10_000);
  const [open, setOpen] = useState<string | null>(null);
  const editor = hasRole(me, "editor");

  return (
    <section id="lookups-screen">
      <h2 id="lookups">Lookup tables</h2>
      <p className="muted">Code lists and cross-references that flow nodes look values up in.</p>
      <AsyncView loaded={tables} what="the lookup tables" isEmpty={(t) => t.tables.length === 0} empty="There are no lookup tables yet.">
        {(t) => (
          <Table
            id="lookup-tables"
            rowKey={(row) => row.name}
            rows={t.tables}
            columns={[
              {
                title: "Table",
                cell: (row) => (
                  <button type="button" className="link" id={`lookup-open-${row.name}`} onClick={() => setOpen(row.name)}>
                    {row.name}
                  </button>
                ),
              },
              { title: "Kind", cell: (row) => KIND[row.kind] ?? row.kind },
              { title: "Description", cell: (row) => row.description },
              { title: "Owner", cell: (row) => row.owner },
              { title: "Entries", cell: (row) => String(row.entries) },
              { title: "Used by", cell: (row) => usedBy(row) },
              { title: "Changed", cell: (row) => localTime(row.updated_at) },
            ]}
          />
        )}
      </AsyncView>
      {editor && (
        <NewTableForm
          existing={tables.data?.tables.map((t) => t.name) ?? []}
          onCreated={async (name) => {
            await tables.reload();
            setOpen(name);
          }}
        />
      )}
      {open !== null && (
        <TablePanel
          key={open}
          name={open}
          editor={editor}
          onChanged={() => void tables.reload()}
          onDeleted={async () => {
            setOpen(null);
            await tables.reload();
          }}
        />
      )}
    </section>
  );
}
