// One received promotion: who sent what, the changes against the live flow,
// the variables this instance lacks, and the decision for whoever may make
// it: approve with a message, reject with a reason, each asked first.
import { useState } from "react";
import { api } from "../../api/client";
import { useAction } from "../../ui/Action";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { AsyncView } from "../../ui/States";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { DiffView } from "../versions/DiffView";
import type { VersionDiff } from "../versions/types";
import { rejectProblem, STATUS_WORDS } from "./promotions";
import type { PromotionDetail as Detail } from "./types";

type Asking = "approve" | "reject" | null;

export function PromotionDetail({ id, onDecided, onClose }: { id: number; onDecided: () => void; onClose: () => void }) {
  const detail = useApi<Detail>(`/api/promotions/${id}`);
  const [message, setMessage] = useState("");
  const [reason, setReason] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [asking, setAsking] = useState<Asking>(null);
  const [done, setDone] = useState<string | null>(null);
  const decide = useAction("decide the promotion");

  const ask = (what: Asking) => {
    setDone(null);
    if (what === "reject") {
      const p = rejectProblem(reason);
      setProblem(p);
      if (p) return;
    } else setProblem(null);
    setAsking(what);
  };
  const confirmed = () => {
    const what = asking;
    setAsking(null);
    void decide.perform(async () => {
      if (what === "approve") {
        const reply = await api.post<{ version?: number }>(`/api/promotions/${id}/approve`, message.trim() ? { message: message.trim() } : {});
        setDone(`Approved and deployed${reply.version !== undefined ? ` as version ${reply.version}` : ""}.`);
      } else {
        await api.post(`/api/promotions/${id}/reject`, { reason: reason.trim() });
        setDone("Rejected.");
      }
      await detail.reload();
      onDecided();
    });
  };

  return (
    <section className="promo-panel" id="promo-detail">
      <AsyncView loaded={detail} what={`promotion #${id}`}>
        {(d) => (
          <>
            <h3>
              {`#${d.id} from ${d.source.name} (${d.source.environment}) version ${d.source.version}`} <span className="muted">{STATUS_WORDS[d.status] ?? d.status}</span>
            </h3>
            <dl>
              <dt>Sent by</dt>
              <dd>{`${d.sent_by}, received ${localTime(d.received_at)}`}</dd>
              <dt>Message</dt>
              <dd id="promo-detail-message">{d.message ?? "none"}</dd>
              <dt>Flow</dt>
              <dd>{`${d.nodes} nodes, ${d.edges} edges`}</dd>
              {d.decided_by && (
                <>
                  <dt>Decided</dt>
                  <dd id="promo-detail-decision">{`${d.status} by ${d.decided_by}${d.decided_at ? ` at ${localTime(d.decided_at)}` : ""}${d.decision_reason ? `: ${d.decision_reason}` : ""}${d.deployed_version ? `; deployed as version ${d.deployed_version}` : ""}`}</dd>
                </>
              )}
            </dl>
            {d.missing_vars.length > 0 && (
              <p className="promo-missing" id="promo-missing">
                {`This instance lacks the variables ${d.missing_vars.join(", ")}; set them under Variables before approving.`}
              </p>
            )}
            <DiffView diff={{ ...d.diff, to: 0 } as VersionDiff} toLabel="the promoted flow" />
            {d.status === "pending" && d.can_decide && (
              <div className="promo-form" id="promo-decide">
                <label>
                  Message for the approval (optional)
                  <textarea id="promo-approve-message" value={message} onChange={(e) => setMessage(e.target.value)} />
                </label>
                <label>
                  Reason for a rejection
                  <textarea id="promo-reject-reason" value={reason} onChange={(e) => setReason(e.target.value)} />
                </label>
                <div className="toolbar">
                  <button type="button" id="promo-approve" disabled={decide.busy} onClick={() => ask("approve")}>
                    Approve and deploy
                  </button>
                  <button type="button" className="danger" id="promo-reject" disabled={decide.busy} onClick={() => ask("reject")}>
                    Reject
                  </button>
                </div>
              </div>
            )}
            {d.status === "pending" && !d.can_decide && <p className="muted">Your role cannot decide promotions here.</p>}
          </>
        )}
      </AsyncView>
      {(problem ?? decide.error) && (
        <p className="error" role="alert" id="promo-decide-error">
          {problem ?? decide.error}
        </p>
      )}
      {done && (
        <p className="muted" id="promo-decided">
          {done}
        </p>
      )}
      <div className="toolbar">
        <button type="button" className="secondary" onClick={onClose}>
          Close
        </button>
      </div>
      {asking && (
        <ConfirmDialog
          title={asking === "approve" ? `Approve promotion #${id}?` : `Reject promotion #${id}?`}
          confirmLabel={asking === "approve" ? "Approve and deploy" : "Reject"}
          danger={asking === "reject"}
          onConfirm={confirmed}
          onCancel={() => setAsking(null)}
        >
          {asking === "approve" ? "The promoted flow is deployed here at once and recorded as a new version." : "The promotion stays in the inbox as rejected, with your reason."}
        </ConfirmDialog>
      )}
    </section>
  );
}
