// Replay or discard every open dead letter the filter shows. The operator
// always confirms in a dialog that names how many letters it touches; with
// no filter set, that confirmation is what allows acting on all of them.
import { useState } from "react";
import { api } from "../../api/client";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { describeError } from "../../ui/errors";
import { bulkBody, describeFilter, isNarrowed, type LetterFilter } from "./filters";
import type { BulkDiscardReply, BulkReplayReply } from "./types";

// The most letters one bulk request acts on; the oldest go first.
const BULK_MAX = 500;

type Asking = "replay" | "discard" | null;

function howMany(total: number): string {
  if (total > BULK_MAX) return `the ${BULK_MAX} oldest of ${total} open dead letters`;
  return total === 1 ? "1 open dead letter" : `${total} open dead letters`;
}

function replaySummary(reply: BulkReplayReply): string {
  const notDone = reply.results.filter((r) => r.result !== "done");
  const head = `Replayed ${reply.done} of ${reply.selected}.`;
  if (notDone.length === 0) return head;
  const first = notDone
    .slice(0, 3)
    .map((r) => `#${r.id}: ${r.result === "pending" ? "no answer yet" : (r.error ?? r.result)}`)
    .join("; ");
  return `${head} Not done: ${first}${notDone.length > 3 ? ` and ${notDone.length - 3} more` : ""}.`;
}

function discardSummary(reply: BulkDiscardReply): string {
  const head = `Discarded ${reply.discarded}.`;
  if (reply.errors.length === 0) return head;
  return `${head} Not discarded: ${reply.errors.map((e) => `#${e.id}: ${e.error}`).join("; ")}.`;
}

export function BulkActions({ filter, total, onDone }: { filter: LetterFilter; total: number; onDone: () => void }) {
  const [asking, setAsking] = useState<Asking>(null);
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ text: string; failed: boolean } | null>(null);
  const usable = filter.status === "open" && total > 0;

  const run = async (what: Exclude<Asking, null>) => {
    setAsking(null);
    setBusy(true);
    setOutcome(null);
    try {
      // Confirmed in the dialog: only now may an unfiltered request act on all.
      const body = bulkBody(filter, true);
      if (what === "replay") {
        const reply = await api.post<BulkReplayReply>("/api/pipeline/dead-letters/replay", body);
        setOutcome({ text: replaySummary(reply), failed: !reply.ok });
      } else {
        const trimmed = reason.trim();
        const reply = await api.post<BulkDiscardReply>("/api/pipeline/dead-letters/discard", trimmed ? { ...body, reason: trimmed } : body);
        setOutcome({ text: discardSummary(reply), failed: !reply.ok });
      }
    } catch (err) {
      setOutcome({ text: describeError(err, what === "replay" ? "replay the dead letters" : "discard the dead letters"), failed: true });
    } finally {
      setBusy(false);
      onDone();
    }
  };

  return (
    <div className="toolbar" id="bulk-actions">
      <button type="button" id="bulk-replay" disabled={!usable || busy} onClick={() => setAsking("replay")}>
        Replay all shown…
      </button>
      <button type="button" id="bulk-discard" className="danger" disabled={!usable || busy} onClick={() => setAsking("discard")}>
        Discard all shown…
      </button>
      {filter.status !== "open" && <span className="muted">Bulk actions work on waiting (open) dead letters only.</span>}
      {busy && <span className="muted">Working… a replay waits up to 10 s per letter for the flow's answer.</span>}
      {outcome && (
        <span id="bulk-outcome" className={outcome.failed ? "error" : "muted"} role="status">
          {outcome.text}
        </span>
      )}
      {asking && (
        <ConfirmDialog
          title={asking === "replay" ? "Replay dead letters?" : "Discard dead letters?"}
          confirmLabel={asking === "replay" ? `Replay ${Math.min(total, BULK_MAX)}` : `Discard ${Math.min(total, BULK_MAX)}`}
          danger={asking === "discard"}
          onCancel={() => setAsking(null)}
          onConfirm={() => void run(asking)}
        >
          <p id="bulk-question">
            This {asking === "replay" ? "replays" : "discards"} {howMany(total)}
            {isNarrowed(filter) ? ` (${describeFilter(filter)})` : ""}.
          </p>
          {!isNarrowed(filter) && (
            <p className="error" id="bulk-unfiltered">
              No filter is set: this acts on every open dead letter.
            </p>
          )}
          {asking === "replay" ? (
            <p className="muted">Each record goes through its flow source again, one after the other; the records are really sent again.</p>
          ) : (
            <label className="stacked">
              Reason (kept in the dead-letter history)
              <input id="bulk-reason" value={reason} onChange={(e) => setReason(e.target.value)} />
            </label>
          )}
        </ConfirmDialog>
      )}
    </div>
  );
}
