// Reconciliation runs: each report's counts, its exceptions and their CSV,
// and the tally of what each ledger side holds for a day.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { Action, useAction } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { saveText } from "../audit/download";
import { KIND_WORDS, money, reportsQuery, type ReportFilters } from "./cases";
import type { Report, ReportList, TallyList } from "./types";

const PAGE = 50;

function ReportDetail({ id }: { id: number }) {
  const { me } = useSession();
  const loaded = useApi<Report>(`/api/reconcile/reports/${seg(id)}`);
  const download = useAction("download the report");
  const [opened, setOpened] = useState<string | null>(null);
  return (
    <div id="report-detail" className="case-panel">
      <AsyncView loaded={loaded} what={`report #${id}`}>
        {(r) => (
          <>
            <h3>
              {r.name}, {r.day}
            </h3>
            <p id="report-outcome">
              {r.ok ? "Everything matched" : "Differences found"}: {r.matched} matched, {r.missing_left} missing in {r.left.label}, {r.missing_right} missing in {r.right.label},{" "}
              {r.amount_mismatch} with different amounts{r.tolerance !== null ? ` (tolerance ${money(r.tolerance)})` : ""}.
            </p>
            <p className="muted">
              {r.left.label}: {r.left.count} entries, {money(r.left.total)} · {r.right.label}: {r.right.count} entries, {money(r.right.total)}
            </p>
            {r.truncated && <p className="error">The report keeps only the first exceptions; the CSV has the same ones.</p>}
            {r.exceptions.length > 0 && (
              <Table
                id="report-exceptions"
                rowKey={(e) => `${e.kind}/${e.key}`}
                rows={r.exceptions}
                columns={[
                  { title: "Key", cell: (e) => e.key },
                  { title: "Difference", cell: (e) => KIND_WORDS[e.kind] ?? e.kind },
                  { title: r.left.label, cell: (e) => money(e.left_amount) },
                  { title: r.right.label, cell: (e) => money(e.right_amount) },
                  { title: "By", cell: (e) => money(e.difference) },
                ]}
              />
            )}
            <div className="toolbar">
              <button
                type="button"
                className="secondary"
                id="report-download"
                disabled={download.busy}
                onClick={() =>
                  void download.perform(async () => {
                    const csv = await api.get<string>(`/api/reconcile/reports/${seg(r.id)}/csv`, { accept: "text/csv", raw: true });
                    saveText(csv, `reconcile-${r.id}.csv`, "text/csv;charset=utf-8");
                  })
                }
              >
                Download CSV
              </button>
              {download.error && (
                <span className="error" role="alert">
                  {download.error}
                </span>
              )}
              {hasRole(me, "operator") && (
                <Action
                  id="report-open-cases"
                  label="Open cases for its exceptions"
                  doing="open the cases"
                  run={async () => {
                    const done = await api.post<{ created: number; reopened: number; refreshed: number; cleared: number }>(`/api/cases/from-report/${seg(r.id)}`);
                    setOpened(`${done.created} opened, ${done.reopened} opened again, ${done.refreshed} brought up to date, ${done.cleared} closed.`);
                  }}
                />
              )}
              {opened && <span id="report-opened">{opened}</span>}
            </div>
          </>
        )}
      </AsyncView>
    </div>
  );
}

function Tally() {
  const [day, setDay] = useState("");
  const [shown, setShown] = useState("");
  const tally = useApi<TallyList>(`/api/reconcile/ledger${shown ? `?day=${encodeURIComponent(shown)}` : ""}`);
  return (
    <div className="case-panel" id="ledger-tally">
      <h3>What the ledgers hold</h3>
      <form
        className="case-filters"
        onSubmit={(e) => {
          e.preventDefault();
          setShown(day.trim());
        }}
      >
        <label>
          Day <input id="tally-day" value={day} placeholder="every day" onChange={(e) => setDay(e.target.value)} />
        </label>
        <button type="submit" id="tally-apply">
          Show
        </button>
      </form>
      <AsyncView loaded={tally} what="the ledger tally" isEmpty={(t) => t.items.length === 0} empty="No ledger entry is kept for this day.">
        {(t) => (
          <Table
            id="tally-list"
            rowKey={(row) => `${row.ledger}/${row.side}/${row.day}`}
            rows={t.items}
            columns={[
              { title: "Ledger", cell: (row) => row.ledger },
              { title: "Side", cell: (row) => row.side },
              { title: "Day", cell: (row) => row.day },
              { title: "Entries", cell: (row) => String(row.count) },
              { title: "Total", cell: (row) => money(row.total) },
            ]}
          />
        )}
      </AsyncView>
    </div>
  );
}

export function Reports() {
  const [filters, setFilters] = useState<ReportFilters>({ name: "", day: "", only: "all" });
  const [form, setForm] = useState<ReportFilters>(filters);
  const [offset, setOffset] = useState(0);
  const [open, setOpen] = useState<number | null>(null);
  const list = useApi<ReportList>(`/api/reconcile/reports${reportsQuery(filters, offset, PAGE)}`, 30_000);
  return (
    <>
      <form
        className="case-filters"
        onSubmit={(e) => {
          e.preventDefault();
          setFilters(form);
          setOffset(0);
        }}
      >
        <label>
          Reconciliation <input id="report-filter-name" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
        </label>
        <label>
          Day <input id="report-filter-day" value={form.day} placeholder="YYYY-MM-DD" onChange={(e) => setForm({ ...form, day: e.target.value })} />
        </label>
        <label>
          Show{" "}
          <select id="report-filter-ok" value={form.only} onChange={(e) => setForm({ ...form, only: e.target.value as ReportFilters["only"] })}>
            <option value="all">every run</option>
            <option value="failed">runs with differences</option>
            <option value="ok">runs that matched</option>
          </select>
        </label>
        <button type="submit" id="report-filter-apply">
          Show
        </button>
      </form>
      <AsyncView loaded={list} what="the reconcile reports" isEmpty={(l) => l.items.length === 0} empty="No reconciliation has run yet, or none matches these filters.">
        {(l) => (
          <>
            <Table
              id="report-list"
              rowKey={(r) => String(r.id)}
              rows={l.items}
              columns={[
                {
                  title: "Run",
                  cell: (r) => (
                    <button type="button" className="link" id={`report-open-${r.id}`} onClick={() => setOpen(r.id)}>
                      {r.name}, {r.day}
                    </button>
                  ),
                },
                { title: "When", cell: (r) => localTime(r.created_at) },
                { title: "Outcome", cell: (r) => (r.ok ? "matched" : `${r.exceptions} ${r.exceptions === 1 ? "difference" : "differences"}`) },
                { title: "Matched", cell: (r) => String(r.matched) },
              ]}
            />
            <div className="toolbar">
              <span className="muted">
                {offset + 1} to {offset + l.items.length} of {l.total}
              </span>
              <button type="button" className="secondary" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
                Previous
              </button>
              <button type="button" className="secondary" disabled={offset + l.items.length >= l.total} onClick={() => setOffset(offset + PAGE)}>
                Next
              </button>
            </div>
          </>
        )}
      </AsyncView>
      {open !== null && <ReportDetail key={open} id={open} />}
      <Tally />
    </>
  );
}
