// Rows of the dead-letter history: when, who through which channel, what
// was done and the details it left; the letter too when rows of several
// letters are shown together.
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import type { AuditEntry } from "./types";

const ACTION_WORDS: Record<string, string> = {
  edit: "corrected",
  discard: "discarded",
  replay: "replayed",
  replay_done: "replay accepted by the flow",
  bulk_replay: "bulk replay",
  bulk_discard: "bulk discard",
};

export function AuditTable({ id, entries, withLetter }: { id: string; entries: AuditEntry[]; withLetter?: boolean }) {
  return (
    <Table
      id={id}
      rowKey={(a) => String(a.id)}
      rows={entries}
      columns={[
        { title: "When", cell: (a) => localTime(a.ts) },
        { title: "Who", cell: (a) => `${a.actor} (${a.via})` },
        { title: "What", cell: (a) => ACTION_WORDS[a.action] ?? a.action },
        ...(withLetter ? [{ title: "Letter", cell: (a: AuditEntry) => (a.dead_letter_id === null ? "several" : `#${a.dead_letter_id}`) }] : []),
        { title: "Details", cell: (a) => <code className="letter-audit-detail">{JSON.stringify(a.detail)}</code> },
      ]}
    />
  );
}
