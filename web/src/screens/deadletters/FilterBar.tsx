// The filters of the dead-letter list: the status applies at once, the
// texts and times when the form is sent.
import { useState, type FormEvent } from "react";
import { NO_FILTER, type LetterFilter, type StatusFilter } from "./filters";

const STATUSES: [StatusFilter, string][] = [
  ["open", "Waiting (open)"],
  ["replayed", "Replayed"],
  ["discarded", "Discarded"],
  ["superseded", "Failed again"],
  ["all", "All"],
];

export function FilterBar({ filter, onApply }: { filter: LetterFilter; onApply: (next: LetterFilter) => void }) {
  const [draft, setDraft] = useState(filter);
  const set = (key: keyof LetterFilter, value: string) => setDraft({ ...draft, [key]: value });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onApply(draft);
  };
  return (
    <form className="toolbar dead-letter-filters" id="dead-letter-filters" onSubmit={submit}>
      <label>
        Status
        <select
          id="filter-status"
          value={draft.status}
          onChange={(e) => {
            const next = { ...draft, status: e.target.value as StatusFilter };
            setDraft(next);
            onApply(next);
          }}
        >
          {STATUSES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Node
        <input id="filter-node" value={draft.node} placeholder="node id" onChange={(e) => set("node", e.target.value)} />
      </label>
      <label>
        Source
        <input id="filter-source" value={draft.source} placeholder="e.g. webhook" onChange={(e) => set("source", e.target.value)} />
      </label>
      <label>
        Error contains
        <input id="filter-q" value={draft.q} placeholder="text in the error, machine or source" onChange={(e) => set("q", e.target.value)} />
      </label>
      <label>
        From
        <input id="filter-since" type="datetime-local" value={draft.since} onChange={(e) => set("since", e.target.value)} />
      </label>
      <label>
        Until
        <input id="filter-until" type="datetime-local" value={draft.until} onChange={(e) => set("until", e.target.value)} />
      </label>
      <button type="submit" id="filter-apply">
        Apply
      </button>
      <button
        type="button"
        className="secondary"
        onClick={() => {
          setDraft(NO_FILTER);
          onApply(NO_FILTER);
        }}
      >
        Clear
      </button>
    </form>
  );
}
