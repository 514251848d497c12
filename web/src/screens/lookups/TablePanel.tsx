// One table: what it holds, which flow nodes read it, its entries, and its
// CSV file both ways. Deleting a table that nodes still read asks again,
// naming them, since those nodes fail until it exists again.
import { useState } from "react";
import { api, ApiError } from "../../api/client";
import { Action, useAction } from "../../ui/Action";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { saveText } from "../audit/download";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { EntriesPanel } from "./EntriesPanel";
import { ImportPanel } from "./ImportPanel";
import { tablePath } from "./paths";
import type { LookupTable, NodeUsage } from "./types";

function UsageList({ usages }: { usages: NodeUsage[] }) {
  return (
    <ul className="lookup-usage">
      {usages.map((u) => (
        <li key={`${u.flow_id}/${u.node_id}`}>
          {u.node_label} in flow {u.flow_name}
          {u.source_match ? `, fed by ${u.source_match}` : ""}
        </li>
      ))}
    </ul>
  );
}

function DeleteTable({ name, onDeleted }: { name: string; onDeleted: () => Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const [blockers, setBlockers] = useState<NodeUsage[] | null>(null);
  const { busy, error, perform } = useAction("delete the table");
  const remove = (force: boolean) =>
    perform(async () => {
      try {
        await api.del(tablePath(name, force ? "?force=true" : ""));
      } catch (err) {
        if (err instanceof ApiError && err.status === 409) {
          const body = err.body as { referenced_by?: NodeUsage[] } | null;
          setBlockers(body?.referenced_by ?? []);
          return;
        }
        throw err;
      }
      await onDeleted();
    });
  return (
    <span className="action">
      <button type="button" className="danger" id="lookup-delete" disabled={busy} onClick={() => setAsking(true)}>
        Delete table
      </button>
      {error && (
        <span className="error" role="alert">
          {error}
        </span>
      )}
      {asking && (
        <ConfirmDialog
          title={`Delete the table ${name}?`}
          confirmLabel="Delete"
          danger
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void remove(false);
          }}
        >
          The table and all its entries are removed. This cannot be undone.
        </ConfirmDialog>
      )}
      {blockers && (
        <ConfirmDialog
          title={`${name} is still in use`}
          confirmLabel="Delete anyway"
          danger
          onCancel={() => setBlockers(null)}
          onConfirm={() => {
            setBlockers(null);
            void remove(true);
          }}
        >
          <p>These flow nodes read the table; they fail until it exists again:</p>
          <UsageList usages={blockers} />
        </ConfirmDialog>
      )}
    </span>
  );
}

export function TablePanel({
  name,
  editor,
  onChanged,
  onDeleted,
}: {
  name: string;
  editor: boolean;
  onChanged: () => void;
  onDeleted: () => Promise<void>;
}) {
  const table = useApi<LookupTable>(tablePath(name));
  const [version, setVersion] = useState(0);
  const changed = () => {
    setVersion((v) => v + 1);
    void table.reload();
    onChanged();
  };
  const exportCsv = async () => {
    const csv = await api.get<string>(tablePath(name, "/csv"), { accept: "text/csv", raw: true });
    saveText(csv, `${name}.csv`, "text/csv;charset=utf-8");
  };
  return (
    <div id="lookup-table" className="lookup-panel">
      <AsyncView loaded={table} what={`the table ${name}`}>
        {(t) => (
          <>
            <h3 id="lookup-table-name">{t.name}</h3>
            <p className="muted">
              {t.description || "No description."} {t.owner ? `Looked after by ${t.owner}.` : ""} {t.entries} entries; columns:{" "}
              {t.columns.length ? t.columns.join(", ") : "none yet"}.
            </p>
            {t.referenced_by.length > 0 ? (
              <>
                <p>Read by these flow nodes:</p>
                <UsageList usages={t.referenced_by} />
              </>
            ) : (
              <p className="muted">No node of the running flow reads this table.</p>
            )}
            <div className="toolbar">
              <Action id="lookup-export" label="Download CSV" doing="export the table" run={exportCsv} />
              {editor && <DeleteTable name={name} onDeleted={onDeleted} />}
            </div>
            <EntriesPanel
              key={version}
              table={t}
              editor={editor}
              onChanged={() => {
                void table.reload();
                onChanged();
              }}
            />
            {editor && <ImportPanel table={t.name} onImported={changed} />}
          </>
        )}
      </AsyncView>
    </div>
  );
}
