// One approval: the record as held (masked as the service serves it), who
// decides, and either the decision form or the decision taken and where the
// record is now.
import { useEffect, useState } from "react";
import { api, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { Action, useAction } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { amountText, needsAttention, noteProblem, RESUME_WORDS, resumeInFlight, STATUS_WORDS, whoDecides } from "./approvals";
import type { Approval } from "./types";

function DecideForm({ approval, onDecided }: { approval: Approval; onDecided: () => void }) {
  const [note, setNote] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const { busy, error, perform } = useAction("record the decision");
  const decide = (decision: "approve" | "reject") => {
    const found = noteProblem(decision, note);
    setProblem(found);
    if (found) return;
    void perform(async () => {
      const comment = note.trim();
      await api.post(`/api/approvals/${seg(approval.id)}/${decision}`, comment ? { comment } : {});
      onDecided();
    });
  };
  return (
    <div id="approval-decide">
      <label>
        Note (required to reject)
        <textarea id="approval-note" rows={3} value={note} onChange={(e) => setNote(e.target.value)} />
      </label>
      <div className="toolbar">
        <button type="button" id="approval-approve" disabled={busy} onClick={() => decide("approve")}>
          Approve
        </button>
        <button type="button" className="danger" id="approval-reject" disabled={busy} onClick={() => decide("reject")}>
          Reject
        </button>
        {(problem || error) && (
          <span className="error" role="alert" id="approval-error">
            {problem ?? error}
          </span>
        )}
      </div>
    </div>
  );
}

export function ApprovalDetail({ id, onChanged }: { id: number; onChanged: () => void }) {
  const { me } = useSession();
  // After a decision or a re-queue the approval is watched until its state
  // has moved on from what it was and the record is no longer on its way.
  const [watchFrom, setWatchFrom] = useState<string | null>(null);
  const loaded = useApi<Approval>(`/api/approvals/${seg(id)}`, watchFrom !== null ? 1000 : 0);
  const a = loaded.data;
  const now = a ? `${a.status}/${a.resume}` : null;
  useEffect(() => {
    if (watchFrom !== null && a && now !== watchFrom && !resumeInFlight(a.resume)) setWatchFrom(null);
  }, [watchFrom, now, a]);
  const changed = () => {
    setWatchFrom(now);
    void loaded.reload();
    onChanged();
  };
  return (
    <div id="approval-detail" className="approval-panel">
      <AsyncView loaded={loaded} what={`approval #${id}`}>
        {(a) => (
          <>
            <h3 id="approval-title">{a.title || `Approval #${a.id}`}</h3>
            {a.summary && <p>{a.summary}</p>}
            <dl className="approval-facts">
              <dt>Amount</dt>
              <dd>{amountText(a) || "—"}</dd>
              <dt>Held by</dt>
              <dd>
                {a.label || a.node} in {a.pipeline}
              </dd>
              <dt>Held since</dt>
              <dd>{localTime(a.created_at)} ({a.waiting_hours} h)</dd>
              {a.expires_at && (
                <>
                  <dt>Expires</dt>
                  <dd>{localTime(a.expires_at)}</dd>
                </>
              )}
              <dt>Decided by</dt>
              <dd id="approval-who">{whoDecides(a)}</dd>
              <dt>State</dt>
              <dd id="approval-state">
                {STATUS_WORDS[a.status] ?? a.status}
                {a.status !== "pending" && `: ${RESUME_WORDS[a.resume] ?? a.resume}`}
              </dd>
              {a.decided_at && (
                <>
                  <dt>Decision</dt>
                  <dd id="approval-decision">
                    {STATUS_WORDS[a.status]} by {a.decided_by} ({a.decided_role}) at {localTime(a.decided_at)}
                    {a.comment ? `: “${a.comment}”` : ""}
                  </dd>
                </>
              )}
              {a.resume_error && (
                <>
                  <dt>Why it could not go on</dt>
                  <dd className="error">{a.resume_error}</dd>
                </>
              )}
            </dl>
            <h4>The record as held</h4>
            {a.value === undefined ? (
              <p className="muted">The record cannot be shown (it cannot be opened with this service's key).</p>
            ) : (
              <pre id="approval-record">{JSON.stringify(a.value, null, 2)}</pre>
            )}
            {a.status === "pending" &&
              (a.can_decide ? (
                <DecideForm approval={a} onDecided={changed} />
              ) : (
                <p className="muted" id="approval-not-yours">
                  This is decided by {whoDecides(a)}; you are signed in as {me?.name} with the {me?.role} role.
                </p>
              ))}
            {needsAttention(a) && hasRole(me, "operator") && (
              <Action id="approval-resume" label="Send it back into the flow again" doing="send the record back" run={async () => {
                await api.post(`/api/approvals/${seg(a.id)}/resume`);
                changed();
              }} />
            )}
          </>
        )}
      </AsyncView>
    </div>
  );
}
