// One go-live request: what it switches and why, who asked, and either the
// decision taken or, while it waits, approve / reject for a designated
// approver and withdraw for the requester or an admin.
import { useState } from "react";
import { api, seg } from "../../api/client";
import type { MeReply } from "../../api/types";
import { localTime } from "../../ui/time";
import { decisionProblem, filedByMe, goLiveError, isApprover, mayCancel, STATUS_WORDS, whoApproves } from "./golive";
import type { Approver, GoLiveReply, GoLiveRequest } from "./types";

export function GoLiveDetail({
  request,
  me,
  approver,
  onChanged,
}: {
  request: GoLiveRequest;
  me: MeReply | null;
  approver: Approver | null;
  onChanged: (request: GoLiveRequest) => void;
}) {
  const [r, setR] = useState(request);
  // A newer copy from the polled list replaces the one shown.
  const [given, setGiven] = useState(request);
  if (request !== given) {
    setGiven(request);
    setR(request);
  }
  const [comment, setComment] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const act = async (action: "approve" | "reject" | "cancel", doing: string) => {
    if (action !== "cancel") {
      const found = decisionProblem(action, comment);
      setProblem(found);
      if (found) return;
    }
    setProblem(null);
    setBusy(true);
    try {
      const text = comment.trim();
      const reply = await api.post<GoLiveReply>(`/api/golive/requests/${seg(r.id)}/${action}`, action !== "cancel" && text ? { comment: text } : {});
      setR(reply.request);
      onChanged(reply.request);
    } catch (err) {
      setProblem(goLiveError(err, doing, approver));
    } finally {
      setBusy(false);
    }
  };
  const mine = filedByMe(me, r);
  const decides = approver !== null && isApprover(me, approver);
  const cancels = mayCancel(me, r);
  return (
    <div id="golive-detail" className="golive-panel">
      <h3 id="golive-title">
        Go-live #{r.id}: {r.var} → <code>{r.value}</code>
      </h3>
      <dl className="golive-facts">
        <dt>Value when asked</dt>
        <dd>{r.from_value === null ? <span className="muted">not set</span> : <code>{r.from_value}</code>}</dd>
        <dt>Nodes it switches to live</dt>
        <dd id="golive-nodes">{r.nodes === null ? <span className="muted">cannot be shown</span> : r.nodes.map((n) => n.label || n.id).join(", ") || "none"}</dd>
        <dt>Reason</dt>
        <dd>{r.reason}</dd>
        <dt>Asked by</dt>
        <dd>
          {r.requested_by} ({r.requested_kind}) at {localTime(r.requested_at)}
        </dd>
        <dt>State</dt>
        <dd id="golive-state">{STATUS_WORDS[r.status] ?? r.status}</dd>
        {r.status === "pending" && (
          <>
            <dt>Expires</dt>
            <dd>{localTime(r.expires_at)}</dd>
          </>
        )}
        {r.decided_at && (
          <>
            <dt>Decision</dt>
            <dd id="golive-decision">
              {STATUS_WORDS[r.status] ?? r.status} by {r.decided_by}
              {r.decided_role ? ` (${r.decided_role})` : ""} at {localTime(r.decided_at)}
              {r.decision_comment ? `: “${r.decision_comment}”` : ""}
            </dd>
          </>
        )}
        {r.applied_at && (
          <>
            <dt>Set live</dt>
            <dd id="golive-applied">{localTime(r.applied_at)}</dd>
          </>
        )}
      </dl>
      {r.status === "pending" && (
        <>
          {mine && (
            <p className="muted" id="golive-yours">
              You asked for this go-live, so someone else must approve it ({approver ? whoApproves(approver) : "a designated approver"}).
            </p>
          )}
          {!decides && !mine && (
            <p className="muted" id="golive-not-yours">
              This is decided by {approver ? whoApproves(approver) : "a designated approver"}; you are signed in as {me?.name} with the {me?.role} role.
            </p>
          )}
          {(decides || cancels) && (
            <div id="golive-decide">
              {decides && (
                <label>
                  Comment (required to reject)
                  <textarea id="golive-comment" rows={2} value={comment} onChange={(e) => setComment(e.target.value)} />
                </label>
              )}
              <div className="toolbar">
                {decides && (
                  <>
                    <button type="button" id="golive-approve" disabled={busy} onClick={() => void act("approve", "approve the go-live")}>
                      Approve and set live
                    </button>
                    <button type="button" className="danger" id="golive-reject" disabled={busy} onClick={() => void act("reject", "reject the go-live")}>
                      Reject
                    </button>
                  </>
                )}
                {cancels && (
                  <button type="button" className="secondary" id="golive-cancel" disabled={busy} onClick={() => void act("cancel", "withdraw the go-live")}>
                    Withdraw
                  </button>
                )}
              </div>
            </div>
          )}
        </>
      )}
      {problem && (
        <p className="error" role="alert" id="golive-error">
          {problem}
        </p>
      )}
    </div>
  );
}
