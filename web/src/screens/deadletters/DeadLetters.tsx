// Pipeline dead letters: the records a node gave up on. Find them by node,
// source, error text and time; inspect one, correct its record, replay it
// into the flow or discard it; replay or discard everything a filter shows.
import { useState } from "react";
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { BulkActions } from "./BulkActions";
import { FilterBar } from "./FilterBar";
import { listPath, NO_FILTER, type LetterFilter } from "./filters";
import { LetterDetail } from "./LetterDetail";
import { RecentActions } from "./RecentActions";
import type { LetterList, LetterStatus } from "./types";
import "./deadletters.css";

const PAGE = 50;
const POLL_MS = 5000;
const STATUS_WORDS: Record<LetterStatus, string> = {
  open: "Waiting",
  replayed: "Replayed",
  discarded: "Discarded",
  superseded: "Failed again",
};

export default function DeadLetters() {
  const { me } = useSession();
  const canChange = hasRole(me, "operator");
  const [filter, setFilter] = useState<LetterFilter>(NO_FILTER);
  const [offset, setOffset] = useState(0);
  const [selected, setSelected] = useState<number | null>(null);
  const list = useApi<LetterList>(listPath(filter, PAGE, offset), POLL_MS);
  const apply = (next: LetterFilter) => {
    setFilter(next);
    setOffset(0);
  };
  // Bumped after every change made here, so the recent actions are read again.
  const [changes, setChanges] = useState(0);
  const changed = () => {
    void list.reload();
    setChanges((n) => n + 1);
  };

  return (
    <section id="dead-letters-screen">
      <h2 id="dead-letters">Dead letters</h2>
      <p className="muted">
        Records a flow node could not process. Correct a record and replay it, or discard it once it is no longer needed.
      </p>
      {list.data && (
        <div className="facts" id="dead-letter-counts">
          {(Object.keys(STATUS_WORDS) as LetterStatus[]).map((s) => (
            <div className="fact" key={s}>
              <span>{STATUS_WORDS[s]}</span>
              <strong id={`count-${s}`}>{list.data!.counts[s]}</strong>
            </div>
          ))}
        </div>
      )}
      <FilterBar filter={filter} onApply={apply} />
      {canChange && list.data && <BulkActions filter={filter} total={list.data.total} onDone={changed} />}
      <div id="dead-letter-results">
        <AsyncView
          loaded={list}
          what="the dead letters"
          isEmpty={(d) => d.items.length === 0}
          empty={filter.status === "open" ? "No dead letters are waiting." : "No dead letters match these filters."}
        >
          {(d) => (
            <>
              <Table
                id="dead-letter-list"
                rowKey={(l) => String(l.id)}
                rows={d.items}
                columns={[
                  { title: "#", cell: (l) => l.id },
                  { title: "Parked", cell: (l) => localTime(l.ts) },
                  { title: "Source", cell: (l) => `${l.source}:${l.machine_id}` },
                  { title: "Failed at node", cell: (l) => l.node_id },
                  { title: "Error", cell: (l) => <span className="letter-error">{l.error}</span> },
                  { title: "Status", cell: (l) => `${STATUS_WORDS[l.status] ?? l.status}${l.edited ? " (corrected)" : ""}` },
                  { title: "Replays", cell: (l) => l.attempts },
                  {
                    title: "",
                    cell: (l) => (
                      <button type="button" className="secondary" id={`inspect-${l.id}`} onClick={() => setSelected(l.id)}>
                        Inspect
                      </button>
                    ),
                  },
                ]}
              />
              <div className="toolbar">
                <span className="muted" id="dead-letter-page">
                  {d.total === 0 ? "" : `Showing ${offset + 1}–${offset + d.count} of ${d.total}, newest first`}
                </span>
                <button type="button" className="secondary" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
                  Newer
                </button>
                <button type="button" className="secondary" disabled={offset + d.count >= d.total} onClick={() => setOffset(offset + PAGE)}>
                  Older
                </button>
              </div>
            </>
          )}
        </AsyncView>
      </div>
      {selected !== null && (
        <LetterDetail key={selected} id={selected} canChange={canChange} onChanged={changed} onClose={() => setSelected(null)} />
      )}
      <RecentActions refresh={changes} />
    </section>
  );
}
