// Reconciliation cases: the queue of differences runs found, with filters,
// counts by state and one change for many cases at once; each opens with
// its sides and history. The reports tab shows the runs themselves.
import { useState } from "react";
import { api } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { useAction } from "../../ui/Action";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { saveText } from "../audit/download";
import { CaseDetail } from "./CaseDetail";
import { bulkFilter, bulkOutcome, bulkQuestion, casesQuery, filterProblem, kindText, money, NO_FILTERS, statusBody, STATUS_WORDS, type CaseFilters, type StatusForm } from "./cases";
import { Reports } from "./Reports";
import { StatusChange } from "./StatusChange";
import type { BulkReply, CaseList } from "./types";
import "./cases.css";

const PAGE = 50;
const STATUSES = [
  ["active", "Open or being investigated"],
  ["open", "Open"],
  ["investigating", "Being investigated"],
  ["resolved", "Resolved"],
  ["ignored", "Ignored"],
  ["all", "All"],
] as const;
const KINDS = [
  ["", "Any difference"],
  ["missing_left", "Missing on the first side"],
  ["missing_right", "Missing on the second side"],
  ["amount_mismatch", "Amounts differ"],
] as const;

function Filters({ onApply }: { onApply: (f: CaseFilters) => void }) {
  const [form, setForm] = useState<CaseFilters>(NO_FILTERS);
  const [problem, setProblem] = useState<string | null>(null);
  const text = (name: keyof CaseFilters, title: string, placeholder = "") => (
    <label>
      {title} <input id={`case-filter-${name}`} value={form[name]} placeholder={placeholder} onChange={(e) => setForm({ ...form, [name]: e.target.value })} />
    </label>
  );
  return (
    <form
      className="case-filters"
      onSubmit={(e) => {
        e.preventDefault();
        const found = filterProblem(form);
        setProblem(found);
        if (!found) onApply(form);
      }}
    >
      <label>
        Show{" "}
        <select id="case-filter-status" value={form.status} onChange={(e) => setForm({ ...form, status: e.target.value })}>
          {STATUSES.map(([value, title]) => (
            <option key={value} value={value}>
              {title}
            </option>
          ))}
        </select>
      </label>
      <label>
        Difference{" "}
        <select id="case-filter-kind" value={form.kind} onChange={(e) => setForm({ ...form, kind: e.target.value })}>
          {KINDS.map(([value, title]) => (
            <option key={value} value={value}>
              {title}
            </option>
          ))}
        </select>
      </label>
      {text("ledger", "Reconciliation")}
      {text("assignee", "Assigned to")}
      {text("q", "Search", "key or reference")}
      {text("from", "From day", "YYYY-MM-DD")}
      {text("to", "To day", "YYYY-MM-DD")}
      {text("minAmount", "At least")}
      <button type="submit" id="case-filter-apply">
        Show
      </button>
      {problem && (
        <span className="error" role="alert" id="case-filter-error">
          {problem}
        </span>
      )}
    </form>
  );
}

// One change for the ticked cases, or for every case the filters match once
// the count is confirmed.
function Bulk({ filters, selected, total, onDone }: { filters: CaseFilters; selected: number[]; total: number; onDone: (outcome: string) => void }) {
  const { busy, error, perform } = useAction("change the cases");
  const [asking, setAsking] = useState<StatusForm | null>(null);
  const send = (form: StatusForm, all: boolean) =>
    void perform(async () => {
      const target = all ? { filter: bulkFilter(filters), confirm_all: true } : { ids: selected };
      const reply = await api.post<BulkReply>("/api/cases/bulk", { action: "status", ...statusBody(form), ...target });
      onDone(bulkOutcome(reply));
    });
  return (
    <div id="case-bulk" className="case-panel">
      <h4>{selected.length > 0 ? `Change the ${selected.length} ticked ${selected.length === 1 ? "case" : "cases"}` : `Change every case shown by the filters (${total})`}</h4>
      <StatusChange
        idPrefix="case-bulk"
        choices={["investigating", "resolved", "ignored", "open"]}
        busy={busy}
        error={error}
        onSubmit={(form) => {
          if (selected.length > 0) send(form, false);
          else setAsking(form);
        }}
      />
      {asking && (
        <ConfirmDialog
          title="Change every matching case?"
          confirmLabel="Change them"
          danger
          onCancel={() => setAsking(null)}
          onConfirm={() => {
            const form = asking;
            setAsking(null);
            send(form, true);
          }}
        >
          <p id="case-bulk-question">{bulkQuestion(total)}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function Queue() {
  const { me } = useSession();
  const [filters, setFilters] = useState<CaseFilters>(NO_FILTERS);
  const [offset, setOffset] = useState(0);
  const [open, setOpen] = useState<number | null>(null);
  const [ticked, setTicked] = useState<number[]>([]);
  // Kept here: the change may empty the queue and take the form with it.
  const [outcome, setOutcome] = useState<string | null>(null);
  const list = useApi<CaseList>(`/api/cases${casesQuery(filters, offset, PAGE)}`, 15_000);
  const download = useAction("download the cases");
  const counts = list.data?.counts;
  const mayAct = hasRole(me, "operator");
  const toggle = (id: number) => setTicked(ticked.includes(id) ? ticked.filter((t) => t !== id) : [...ticked, id]);

  return (
    <>
      {counts && (
        <p id="case-counts">
          {counts.open} open · {counts.investigating} being investigated · {counts.resolved} resolved · {counts.ignored} ignored
        </p>
      )}
      <Filters
        onApply={(f) => {
          setFilters(f);
          setOffset(0);
          setOutcome(null);
          setTicked([]);
        }}
      />
      <AsyncView loaded={list} what="the cases" isEmpty={(l) => l.items.length === 0} empty={filters.status === "active" ? "No case is open: every reconciliation matched." : "No case matches these filters."}>
        {(l) => (
          <>
            <Table
              id="case-list"
              rowKey={(c) => String(c.id)}
              rows={l.items}
              columns={[
                ...(mayAct ? [{ title: "", cell: (c: (typeof l.items)[number]) => <input type="checkbox" aria-label={`tick case ${c.id}`} id={`case-tick-${c.id}`} checked={ticked.includes(c.id)} onChange={() => toggle(c.id)} /> }] : []),
                {
                  title: "Key",
                  cell: (c) => (
                    <button type="button" className="link" id={`case-open-${c.id}`} onClick={() => setOpen(c.id)}>
                      {c.key}
                    </button>
                  ),
                },
                { title: "Reconciliation", cell: (c) => c.ledger },
                { title: "Day", cell: (c) => c.day },
                { title: "Difference", cell: (c) => kindText(c) },
                { title: "Amount", cell: (c) => money(c.amount) },
                { title: "State", cell: (c) => STATUS_WORDS[c.status] ?? c.status },
                { title: "Assigned to", cell: (c) => c.assignee ?? "" },
                { title: "Age (days)", cell: (c) => String(c.age_days) },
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
              <button
                type="button"
                className="secondary"
                id="case-download"
                disabled={download.busy}
                onClick={() =>
                  void download.perform(async () => {
                    const csv = await api.get<string>(`/api/cases/csv${casesQuery(filters)}`, { accept: "text/csv", raw: true });
                    saveText(csv, "cases.csv", "text/csv;charset=utf-8");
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
            </div>
            {mayAct && (
              <Bulk
                filters={filters}
                selected={ticked}
                total={l.total}
                onDone={(told) => {
                  setOutcome(told);
                  setTicked([]);
                  void list.reload();
                }}
              />
            )}
          </>
        )}
      </AsyncView>
      {outcome && <p id="case-bulk-outcome">{outcome}</p>}
      {open !== null && <CaseDetail key={open} id={open} onChanged={() => void list.reload()} />}
    </>
  );
}

export default function Cases() {
  const [tab, setTab] = useState<"cases" | "reports">("cases");
  return (
    <section id="cases-screen">
      <h2 id="cases">Cases</h2>
      <p className="muted">Differences reconciliation runs found between two ledgers, each followed until it is resolved or ignored.</p>
      <div className="case-tabs">
        <button type="button" className="secondary" id="case-tab-cases" aria-pressed={tab === "cases"} onClick={() => setTab("cases")}>
          Cases
        </button>
        <button type="button" className="secondary" id="case-tab-reports" aria-pressed={tab === "reports"} onClick={() => setTab("reports")}>
          Reconcile reports
        </button>
      </div>
      {tab === "cases" ? <Queue /> : <Reports />}
    </section>
  );
}
