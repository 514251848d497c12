// One case: what differs and on which side, the ledger rows behind it, the
// dead letters that may explain it, its history, and the actions an
// operator takes on it.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { Action, useAction } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { eventText, kindText, money, nextStatuses, RESOLUTION_WORDS, STATUS_WORDS, statusBody } from "./cases";
import { StatusChange } from "./StatusChange";
import type { CaseDetail as Detail, ReconCase } from "./types";

function Facts({ c }: { c: ReconCase }) {
  const [left, right] = c.sides;
  return (
    <dl className="case-facts">
      <dt>Reconciliation</dt>
      <dd>
        {c.ledger}, {c.day}
      </dd>
      <dt>What differs</dt>
      <dd id="case-kind">{kindText(c)}</dd>
      <dt>{left?.label ?? "First side"}</dt>
      <dd>{money(c.left_amount)}</dd>
      <dt>{right?.label ?? "Second side"}</dt>
      <dd>{money(c.right_amount)}</dd>
      {c.difference !== null && (
        <>
          <dt>Difference</dt>
          <dd>{money(c.difference)}</dd>
        </>
      )}
      <dt>State</dt>
      <dd id="case-state">
        {STATUS_WORDS[c.status] ?? c.status}
        {c.resolution && `, ${RESOLUTION_WORDS[c.resolution] ?? c.resolution}`}
        {c.resolved_by && ` by ${c.resolved_by} at ${localTime(c.resolved_at)}`}
        {c.reference && ` (reference ${c.reference})`}
      </dd>
      <dt>Assigned to</dt>
      <dd id="case-assignee">{c.assignee ?? "nobody"}</dd>
      <dt>Open since</dt>
      <dd>
        {localTime(c.created_at)} ({c.age_days} days; found by {c.seen} {c.seen === 1 ? "run" : "runs"})
      </dd>
    </dl>
  );
}

function Actions({ c, onChanged }: { c: ReconCase; onChanged: () => void }) {
  const { me } = useSession();
  const status = useAction("change the case");
  const [comment, setComment] = useState("");
  const commenting = useAction("add the comment");
  const [assignee, setAssignee] = useState(c.assignee ?? "");
  // A new assignee shows in the box; other changes leave what is typed here.
  const [assigned, setAssigned] = useState(c.assignee);
  if (assigned !== c.assignee) {
    setAssigned(c.assignee);
    setAssignee(c.assignee ?? "");
  }
  const closed = c.status === "resolved" || c.status === "ignored";
  return (
    <div id="case-actions">
      <h4>Act on it</h4>
      <StatusChange
        key={c.status}
        idPrefix="case-change"
        choices={nextStatuses(c.status)}
        busy={status.busy}
        error={status.error}
        onSubmit={(form) =>
          void status.perform(async () => {
            await api.post(`/api/cases/${seg(c.id)}/status`, statusBody(form));
            onChanged();
          })
        }
      />
      {!closed && (
        <div className="toolbar">
          <label>
            Assign to <input id="case-assign-to" value={assignee} placeholder="nobody" onChange={(e) => setAssignee(e.target.value)} />
          </label>
          <Action
            id="case-assign"
            label="Assign"
            doing="assign the case"
            disabled={assignee.trim() === (c.assignee ?? "")}
            run={async () => {
              await api.post(`/api/cases/${seg(c.id)}/assign`, { assignee: assignee.trim() || null });
              onChanged();
            }}
          />
          {me && c.assignee !== me.name && (
            <Action
              id="case-take"
              label="Take it"
              doing="assign the case"
              run={async () => {
                await api.post(`/api/cases/${seg(c.id)}/assign`, { assignee: me.name });
                onChanged();
              }}
            />
          )}
        </div>
      )}
      <div className="case-status-form">
        <label className="wide">
          Comment
          <textarea id="case-comment" rows={2} value={comment} onChange={(e) => setComment(e.target.value)} />
        </label>
        <button
          type="button"
          id="case-comment-add"
          disabled={commenting.busy || comment.trim() === ""}
          onClick={() =>
            void commenting.perform(async () => {
              await api.post(`/api/cases/${seg(c.id)}/comment`, { text: comment.trim() });
              setComment("");
              onChanged();
            })
          }
        >
          Add comment
        </button>
        {commenting.error && (
          <span className="error" role="alert">
            {commenting.error}
          </span>
        )}
      </div>
    </div>
  );
}

export function CaseDetail({ id, onChanged }: { id: number; onChanged: () => void }) {
  const { me } = useSession();
  const loaded = useApi<Detail>(`/api/cases/${seg(id)}`);
  const changed = () => {
    void loaded.reload();
    onChanged();
  };
  const mayAct = hasRole(me, "operator");
  return (
    <div id="case-detail" className="case-panel">
      <AsyncView loaded={loaded} what={`case #${id}`}>
        {(d) => (
          <>
            <h3 id="case-title">
              Case #{d.case.id}: {d.case.key}
            </h3>
            <Facts c={d.case} />
            <h4>In the ledgers</h4>
            <div className="case-sides" id="case-sides">
              {d.ledger_rows.map((side) => (
                <div key={`${side.ledger}/${side.side}`}>
                  <h5>{side.label || side.side}</h5>
                  {side.entries.length === 0 ? (
                    <p className="muted">No entry for {d.case.key}.</p>
                  ) : (
                    <Table
                      rowKey={(e) => `${e.day}/${e.first_seen}`}
                      rows={side.entries}
                      columns={[
                        { title: "Day", cell: (e) => e.day },
                        { title: "Amount", cell: (e) => money(e.amount) },
                        { title: "Reference", cell: (e) => e.reference ?? "" },
                        { title: "Last seen", cell: (e) => localTime(e.last_seen) },
                      ]}
                    />
                  )}
                </div>
              ))}
            </div>
            {d.dead_letter && (
              <p id="case-dead-letter">
                Linked dead letter #{d.dead_letter.id} from {d.dead_letter.node_id}: {d.dead_letter.error}
              </p>
            )}
            {d.suggested_dead_letters.length > 0 && (
              <>
                <h4>Dead letters with this key</h4>
                <Table
                  id="case-suggested"
                  rowKey={(l) => String(l.id)}
                  rows={d.suggested_dead_letters}
                  columns={[
                    { title: "Letter", cell: (l) => `#${l.id}` },
                    { title: "Node", cell: (l) => l.node_id },
                    { title: "Error", cell: (l) => l.error },
                    { title: "State", cell: (l) => l.status },
                    { title: "When", cell: (l) => localTime(l.ts) },
                    {
                      title: "",
                      cell: (l) =>
                        mayAct ? (
                          <Action
                            id={`case-link-${l.id}`}
                            label="Link to the case"
                            doing="link the dead letter"
                            run={async () => {
                              await api.post(`/api/cases/${seg(d.case.id)}/link`, { dead_letter_id: l.id });
                              changed();
                            }}
                          />
                        ) : null,
                    },
                  ]}
                />
              </>
            )}
            {d.trace && <p className="muted">Trace {d.trace.invocation_id}</p>}
            <h4>History</h4>
            <ul className="case-history" id="case-history">
              {d.events.map((e) => (
                <li key={`e${e.id}`}>
                  {localTime(e.at)} · {e.actor} {eventText(e.action, e.detail)}
                </li>
              ))}
            </ul>
            {d.comments.length > 0 && (
              <ul className="case-history" id="case-comments">
                {d.comments.map((m) => (
                  <li key={`c${m.id}`}>
                    {localTime(m.at)} · {m.actor}: {m.body}
                  </li>
                ))}
              </ul>
            )}
            {mayAct ? (
              <Actions key={d.case.id} c={d.case} onChanged={changed} />
            ) : (
              <p className="muted" id="case-not-yours">
                Operators act on cases; you are signed in as {me?.name} with the {me?.role} role.
              </p>
            )}
          </>
        )}
      </AsyncView>
    </div>
  );
}
