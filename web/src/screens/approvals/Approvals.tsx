// The approvals inbox: records that approve nodes hold until a person
// decides. Waiting ones first; each opens with the record as held (personal
// data masked), who decides, and the decision with its note.
import { useState } from "react";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { ApprovalDetail } from "./ApprovalDetail";
import { amountText, approvalsQuery, NO_FILTERS, RESUME_WORDS, STATUS_WORDS, type ApprovalFilters } from "./approvals";
import type { ApprovalList } from "./types";
import "./approvals.css";

const PAGE = 50;
const STATUSES = [
  ["pending", "Waiting"],
  ["approved", "Approved"],
  ["rejected", "Rejected"],
  ["timed_out", "Expired"],
  ["all", "All"],
] as const;

export default function Approvals() {
  const [form, setForm] = useState<ApprovalFilters>(NO_FILTERS);
  const [filters, setFilters] = useState<ApprovalFilters>(NO_FILTERS);
  const [offset, setOffset] = useState(0);
  const [open, setOpen] = useState<number | null>(null);
  const list = useApi<ApprovalList>(`/api/approvals${approvalsQuery(filters, offset, PAGE)}`, 10_000);
  const counts = list.data?.counts;

  return (
    <section id="approvals-screen">
      <h2 id="approvals">Approvals</h2>
      <p className="muted">Records a flow holds until someone approves or rejects them; an approved record goes on through the flow.</p>
      {counts && (
        <p id="approval-counts">
          {counts.pending} waiting · {counts.approved} approved · {counts.rejected} rejected · {counts.timed_out} expired
          {counts.needs_attention > 0 && <strong className="error"> · {counts.needs_attention} could not go back into the flow</strong>}
        </p>
      )}
      <form
        className="approval-filters"
        onSubmit={(e) => {
          e.preventDefault();
          setFilters(form);
          setOffset(0);
        }}
      >
        <label>
          Show{" "}
          <select id="approval-status" value={form.status} onChange={(e) => setForm({ ...form, status: e.target.value })}>
            {STATUSES.map(([value, title]) => (
              <option key={value} value={value}>
                {title}
              </option>
            ))}
          </select>
        </label>
        <label>
          Search <input id="approval-search" value={form.q} placeholder="title, summary or key" onChange={(e) => setForm({ ...form, q: e.target.value })} />
        </label>
        <label className="inline">
          <input id="approval-mine" type="checkbox" checked={form.mine} onChange={(e) => setForm({ ...form, mine: e.target.checked })} /> only those I may decide
        </label>
        <button type="submit" id="approval-apply">
          Show
        </button>
      </form>
      <AsyncView
        loaded={list}
        what="the approvals"
        isEmpty={(l) => l.items.length === 0}
        empty={filters.status === "pending" ? "Nothing is waiting for a decision." : "No approval matches these filters."}
      >
        {(l) => (
          <>
            <Table
              id="approval-list"
              rowKey={(a) => String(a.id)}
              rows={l.items}
              columns={[
                {
                  title: "Approval",
                  cell: (a) => (
                    <button type="button" className="link" id={`approval-open-${a.id}`} onClick={() => setOpen(a.id)}>
                      {a.title || `#${a.id}`}
                    </button>
                  ),
                },
                { title: "Summary", cell: (a) => a.summary },
                { title: "Amount", cell: (a) => amountText(a) },
                { title: "From", cell: (a) => a.label || a.pipeline },
                { title: "Held since", cell: (a) => localTime(a.created_at) },
                { title: "State", cell: (a) => (a.status === "pending" ? STATUS_WORDS.pending : `${STATUS_WORDS[a.status] ?? a.status}, ${RESUME_WORDS[a.resume] ?? a.resume}`) },
                { title: "You decide", cell: (a) => (a.can_decide ? "yes" : "") },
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
      {open !== null && <ApprovalDetail key={open} id={open} onChanged={() => void list.reload()} />}
    </section>
  );
}
