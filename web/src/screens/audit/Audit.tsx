// The audit log: who did what and when, refusals included; filtered, paged
// from the newest entry backwards, and exported as a CSV file with the same
// filters.
import { useState } from "react";
import { api } from "../../api/client";
import { Action } from "../../ui/Action";
import { RoleGate } from "../../ui/RoleGate";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { localTime } from "../../ui/time";
import { AuditFilterForm } from "./AuditFilterForm";
import { saveText } from "./download";
import { auditQuery, exportQuery, NO_FILTERS, type AuditFilters } from "./query";
import type { AuditEntry, AuditPage } from "./types";
import "./audit.css";

const PAGE_SIZES = [50, 100, 500];
const OUTCOME: Record<string, string> = { ok: "done", denied: "refused", error: "failed" };

function Outcome({ entry }: { entry: AuditEntry }) {
  const word = OUTCOME[entry.result] ?? entry.result;
  return <span className={`outcome ${entry.result}`}>{entry.status ? `${word} (${entry.status})` : word}</span>;
}

function AuditLog() {
  const [filters, setFilters] = useState<AuditFilters>(NO_FILTERS);
  const [limit, setLimit] = useState(100);
  // The cursors of the pages above the one shown; empty on the newest page.
  const [cursors, setCursors] = useState<(number | null)[]>([]);
  const [before, setBefore] = useState<number | null>(null);
  const page = useApi<AuditPage>(`/api/audit${auditQuery(filters, { before, limit })}`);

  const restart = () => {
    setCursors([]);
    setBefore(null);
  };
  const older = (next: number) => {
    setCursors([...cursors, before]);
    setBefore(next);
  };
  const newer = () => {
    setBefore(cursors[cursors.length - 1] ?? null);
    setCursors(cursors.slice(0, -1));
  };
  const exportCsv = async () => {
    const csv = await api.get<string>(`/api/audit/csv${exportQuery(filters)}`, { accept: "text/csv", raw: true });
    saveText(csv, "audit.csv", "text/csv;charset=utf-8");
  };

  return (
    <>
      <AuditFilterForm
        applied={filters}
        onApply={(f) => {
          setFilters(f);
          restart();
        }}
      />
      <div className="toolbar">
        <label>
          Entries per page{" "}
          <select
            id="audit-limit"
            value={limit}
            onChange={(e) => {
              setLimit(Number(e.target.value));
              restart();
            }}
          >
            {PAGE_SIZES.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="secondary" id="audit-refresh" onClick={() => void page.reload()}>
          Refresh
        </button>
        <Action id="audit-export" label="Download CSV" doing="export the audit log" run={exportCsv} />
        <span className="muted">The file holds every entry that matches the filters (up to 100,000), newest first.</span>
      </div>
      <AsyncView
        loaded={page}
        what="the audit log"
        isEmpty={(p) => p.entries.length === 0}
        empty={before === null ? "No entries match these filters." : "There are no older entries."}
      >
        {(p) => (
          <>
            <Table
              id="audit-table"
              rowKey={(e) => String(e.id)}
              rows={p.entries}
              columns={[
                { title: "Time", cell: (e) => localTime(e.ts) },
                { title: "Who", cell: (e) => (e.actor ? `${e.actor}${e.role ? ` (${e.role})` : ""}` : null) },
                { title: "Action", cell: (e) => e.action },
                { title: "Target", cell: (e) => e.target },
                { title: "Outcome", cell: (e) => <Outcome entry={e} /> },
                { title: "Request", cell: (e) => (e.method ? `${e.method} ${e.path ?? ""}` : null) },
                { title: "From", cell: (e) => e.ip },
                { title: "Details", cell: (e) => (e.detail ? <code>{JSON.stringify(e.detail)}</code> : null) },
              ]}
            />
          </>
        )}
      </AsyncView>
      <div className="toolbar" id="audit-paging">
        <button type="button" className="secondary" id="audit-newest" disabled={before === null} onClick={restart}>
          Newest
        </button>
        <button type="button" className="secondary" id="audit-newer" disabled={cursors.length === 0} onClick={newer}>
          Newer
        </button>
        <button
          type="button"
          className="secondary"
          id="audit-older"
          disabled={!page.data?.next_before}
          onClick={() => page.data?.next_before && older(page.data.next_before)}
        >
          Older
        </button>
      </div>
    </>
  );
}

export default function Audit() {
  return (
    <section id="audit-screen">
      <h2 id="audit">Audit log</h2>
      <p className="muted" id="audit-scope">
        One row for every call that changes something (done, or failed with its reason) and for every call refused
        for the caller's role or a missing CSRF value. Calls refused before the caller is known (no or wrong
        credentials, a foreign host or origin) and calls that only read leave no row.
      </p>
      <RoleGate role="admin" doing="read the audit log">
        <AuditLog />
      </RoleGate>
    </section>
  );
}
