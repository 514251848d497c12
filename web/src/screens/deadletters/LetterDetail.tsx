// One dead letter: why and where it failed, its records, the history of
// what was done with it, and (for operators) correct, replay and discard.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { describeError } from "../../ui/errors";
import { AsyncView } from "../../ui/States";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { AuditTable } from "./AuditTable";
import { recordText } from "./record";
import { RecordEditor } from "./RecordEditor";
import type { LetterWithAudit, ReplayOutcome, ReplayReply } from "./types";

// How long a replay waits for the flow's answer before reporting "no answer yet".
const REPLAY_WAIT_MS = 10_000;

function outcomeText(outcome: ReplayOutcome): string {
  switch (outcome.result) {
    case "done":
      return "Replayed: the flow accepted the record.";
    case "failed":
      return `The flow failed the record again: ${outcome.error ?? "no reason given"}`;
    case "retry":
      return `The flow asked to try again later: ${outcome.error ?? "no reason given"}`;
    case "pending":
      return "The record is back in the flow; it has not finished yet. Its outcome will show here.";
    default:
      return outcome.error ?? outcome.result;
  }
}

function Document({ title, value, id }: { title: string; value: unknown; id: string }) {
  if (value === undefined) return null;
  return (
    <div className="letter-document">
      <h4>{title}</h4>
      <pre id={id}>{recordText(value)}</pre>
    </div>
  );
}

export function LetterDetail({
  id,
  canChange,
  onChanged,
  onClose,
}: {
  id: number;
  canChange: boolean;
  onChanged: () => void;
  onClose: () => void;
}) {
  const path = `/api/pipeline/dead-letters/${seg(id)}`;
  const letter = useApi<LetterWithAudit>(path);
  const [target, setTarget] = useState<"node" | "source">("node");
  const [reason, setReason] = useState("");
  const [askDiscard, setAskDiscard] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);

  const act = async (doing: string, call: () => Promise<string>) => {
    setBusy(true);
    setMessage(null);
    try {
      setMessage({ text: await call(), failed: false });
    } catch (err) {
      setMessage({ text: describeError(err, doing), failed: true });
    } finally {
      setBusy(false);
      await letter.reload();
      onChanged();
    }
  };

  const replay = (hasNode: boolean) =>
    act("replay the dead letter", async () => {
      const to = hasNode ? target : "source";
      const reply = await api.post<ReplayReply>(`${path}/replay`, { to, wait_ms: REPLAY_WAIT_MS });
      if (!reply.ok && reply.replay.result !== "pending") throw new Error(outcomeText(reply.replay));
      return outcomeText(reply.replay);
    });

  const discard = () =>
    act("discard the dead letter", async () => {
      setAskDiscard(false);
      const trimmed = reason.trim();
      await api.post(`${path}/discard`, trimmed ? { reason: trimmed } : {});
      return "Discarded: the record will not be sent.";
    });

  return (
    <section className="letter-detail" id="letter-detail">
      <div className="toolbar">
        <h3>Dead letter #{id}</h3>
        <button type="button" className="secondary" id="letter-close" onClick={onClose}>
          Close
        </button>
      </div>
      <AsyncView loaded={letter} what={`dead letter #${id}`}>
        {(l) => {
          const open = l.status === "open";
          const hasNode = l.node_id !== "";
          return (
            <>
              <div className="facts">
                <div className="fact">
                  <span>Status</span>
                  <strong id="letter-status">{l.status}</strong>
                </div>
                <div className="fact">
                  <span>Parked</span>
                  <strong>{localTime(l.ts)}</strong>
                </div>
                <div className="fact">
                  <span>Source and machine</span>
                  <strong>{`${l.source}:${l.machine_id}`}</strong>
                </div>
                <div className="fact">
                  <span>Failed at node</span>
                  <strong id="letter-node">{l.node_id || "not recorded"}</strong>
                </div>
                <div className="fact">
                  <span>Route</span>
                  <strong>{l.pipeline || "—"}</strong>
                </div>
                <div className="fact">
                  <span>Replays</span>
                  <strong>{l.attempts}</strong>
                </div>
                {l.last_result && (
                  <div className="fact">
                    <span>Last outcome</span>
                    <strong>{l.last_result}</strong>
                  </div>
                )}
                {l.replay_of !== null && (
                  <div className="fact">
                    <span>Replay of</span>
                    <strong>#{l.replay_of}</strong>
                  </div>
                )}
                {l.resolved_at && (
                  <div className="fact">
                    <span>Closed</span>
                    <strong>{localTime(l.resolved_at)}</strong>
                  </div>
                )}
              </div>
              <h4>Error</h4>
              <pre className="letter-error-text" id="letter-error">
                {l.error}
              </pre>
              <div className="letter-documents">
                <Document title="Record at the failing node" value={l.value} id="letter-value" />
                <Document title="Corrected record at the node" value={l.edited_value} id="letter-edited-value" />
                <Document title="Record as the source delivered it" value={l.origin} id="letter-origin" />
                <Document title="Corrected source record" value={l.edited_origin} id="letter-edited-origin" />
              </div>
              {canChange && open && (
                <>
                  <RecordEditor letter={l} busy={busy} onSave={(doc, value) => act("save the correction", async () => {
                    await api.put(path, { [doc]: value });
                    return "Correction saved. Replay the letter to send it.";
                  })} />
                  <div className="toolbar" id="letter-actions">
                    {hasNode && (
                      <label>
                        Replay
                        <select id="replay-target" value={target} onChange={(e) => setTarget(e.target.value as "node" | "source")}>
                          <option value="node">{`into node "${l.node_id}" (the record at the node)`}</option>
                          <option value="source">through its source (every node again, the source record)</option>
                        </select>
                      </label>
                    )}
                    <button type="button" id="letter-replay" disabled={busy} onClick={() => void replay(hasNode)}>
                      Replay
                    </button>
                    <input id="discard-reason" placeholder="Reason for discarding (optional)" value={reason} onChange={(e) => setReason(e.target.value)} />
                    <button type="button" id="letter-discard" className="danger" disabled={busy} onClick={() => setAskDiscard(true)}>
                      Discard…
                    </button>
                  </div>
                </>
              )}
              {busy && <p className="muted">Working…</p>}
              {message && (
                <p id="letter-message" className={message.failed ? "error" : "muted"} role="status">
                  {message.text}
                </p>
              )}
              {askDiscard && (
                <ConfirmDialog
                  title={`Discard dead letter #${id}?`}
                  confirmLabel="Discard"
                  danger
                  onCancel={() => setAskDiscard(false)}
                  onConfirm={() => void discard()}
                >
                  <p>The record will not be sent. The letter stays listed as discarded.</p>
                </ConfirmDialog>
              )}
              <h4>History</h4>
              {l.audit.length === 0 ? (
                <p className="muted">Nothing has been done with this letter yet.</p>
              ) : (
                <AuditTable id="letter-audit" entries={l.audit} />
              )}
            </>
          );
        }}
      </AsyncView>
    </section>
  );
}
