// Go-live sign-off: in a protected environment a posting node is switched
// to live only when one person asks for it and a designated second person
// approves. The screen shows how every posting node posts and whether that
// is signed off, files a request, and decides or withdraws one.
import { useState, type FormEvent } from "react";
import { api } from "../../api/client";
import { useLocation } from "../../app/router";
import { useSession } from "../../app/session";
import { RoleGate } from "../../ui/RoleGate";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { GoLiveDetail } from "./GoLiveDetail";
import { fileProblem, goLiveError, listedRequest, postingWords, signOffWords, STATUS_WORDS, whoApproves } from "./golive";
import type { Approver, GoLiveList, GoLiveReply, GoLiveRequest, PostingView } from "./types";
import "./golive.css";

function FileForm({ approver, onFiled }: { approver: Approver; onFiled: (request: GoLiveRequest) => void }) {
  const { query } = useLocation();
  const [name, setName] = useState(query.get("var") ?? "");
  const [value, setValue] = useState(query.get("value") ?? "live");
  const [reason, setReason] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [notice, setNotice] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setNotice("");
    const found = fileProblem(name, value, reason);
    setProblem(found);
    if (found) return;
    setBusy(true);
    try {
      const reply = await api.post<GoLiveReply>("/api/golive/requests", { var: name.trim(), value: value.trim(), reason: reason.trim() });
      setReason("");
      setNotice(`Request #${reply.request.id} is filed. Nothing changes until ${whoApproves(approver)} (someone other than you) approves it.`);
      onFiled(reply.request);
    } catch (err) {
      setProblem(goLiveError(err, "file the go-live request", approver));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form id="golive-file" className="golive-form" onSubmit={(e) => void submit(e)}>
      <h3>Ask for a go-live</h3>
      <label>
        Variable <input id="golive-var" value={name} placeholder="POST_MODE" onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        New value <input id="golive-value" value={value} onChange={(e) => setValue(e.target.value)} />
      </label>
      <label className="wide">
        What was checked (required)
        <textarea id="golive-reason" rows={2} value={reason} placeholder="ticket, test run, who verified it" onChange={(e) => setReason(e.target.value)} />
      </label>
      <div className="toolbar">
        <button type="submit" id="golive-submit" disabled={busy}>
          Ask for approval
        </button>
        {problem && (
          <span className="error" role="alert" id="golive-file-error">
            {problem}
          </span>
        )}
        {notice && (
          <span className="notice" role="status" id="golive-file-notice">
            {notice}
          </span>
        )}
      </div>
    </form>
  );
}

const SHOW = [
  ["pending", "Waiting"],
  ["", "All"],
] as const;

export default function GoLive() {
  const { me } = useSession();
  const posting = useApi<PostingView>("/api/posting", 10_000);
  const [status, setStatus] = useState<string>("pending");
  const requests = useApi<GoLiveList>(`/api/golive/requests?limit=100${status ? `&status=${status}` : ""}`, 10_000);
  const [open, setOpen] = useState<GoLiveRequest | null>(null);
  const changed = () => {
    void posting.reload();
    void requests.reload();
  };
  const approver = posting.data?.approver ?? null;

  return (
    <section id="golive-screen">
      <h2 id="golive">Go-live sign-off</h2>
      <p className="muted">
        In a protected environment, a node that posts to a business system is switched to live by two people: one asks for it with a reason, a
        designated approver approves, and the service then sets the variable itself.
      </p>
      <AsyncView loaded={posting} what="the posting modes" isEmpty={(p) => p.nodes.length === 0} empty="The live flow has no node that posts to a business system.">
        {(p) => (
          <>
            {!p.protected ? (
              <p id="golive-unprotected" className="notice">
                This environment is not protected: posting modes are changed directly on the variables screen and need no sign-off.
              </p>
            ) : (
              <p id="golive-approver" className="muted">
                Environment {p.environment.name}. A go-live is approved by {whoApproves(p.approver)}, never by the person who asked; a request expires after{" "}
                {p.approver.ttl_hours} h.
              </p>
            )}
            <Table
              id="posting-nodes"
              rowKey={(n) => `${n.flow ?? ""}/${n.node}`}
              rows={p.nodes}
              columns={[
                { title: "Node", cell: (n) => <span title={`node ${n.node}${n.flow ? ` in flow ${n.flow}` : ""}`}>{n.label || n.node}</span> },
                { title: "Kind", cell: (n) => n.kind },
                { title: "Mode as written", cell: (n) => (n.mode ? <code>{n.mode}</code> : <span className="muted">none</span>) },
                { title: "Posts", cell: (n) => <span className={n.live ? "live" : ""}>{postingWords(n)}</span> },
                { title: "Sign-off", cell: (n) => <span className={n.unapproved_live ? "error" : ""}>{signOffWords(n)}</span> },
              ]}
            />
            {p.protected && (
              <RoleGate role="editor" doing="ask for a go-live">
                <FileForm approver={p.approver} onFiled={(request) => {
                  setOpen(request);
                  changed();
                }} />
              </RoleGate>
            )}
          </>
        )}
      </AsyncView>

      <h3>Requests</h3>
      <label>
        Show{" "}
        <select id="golive-status" value={status} onChange={(e) => setStatus(e.target.value)}>
          {SHOW.map(([value, title]) => (
            <option key={value} value={value}>
              {title}
            </option>
          ))}
        </select>
      </label>
      <AsyncView loaded={requests} what="the go-live requests" isEmpty={(l) => l.items.length === 0} empty={status === "pending" ? "No go-live is waiting for a decision." : "No go-live has been asked for yet."}>
        {(l) => (
          <Table
            id="golive-requests"
            rowKey={(r) => String(r.id)}
            rows={l.items}
            columns={[
              {
                title: "Request",
                cell: (r) => (
                  <button type="button" className="link" id={`golive-open-${r.id}`} onClick={() => setOpen(r)}>
                    #{r.id} {r.var} → {r.value}
                  </button>
                ),
              },
              { title: "Reason", cell: (r) => r.reason },
              { title: "Asked by", cell: (r) => r.requested_by },
              { title: "Asked at", cell: (r) => localTime(r.requested_at) },
              { title: "State", cell: (r) => STATUS_WORDS[r.status] ?? r.status },
            ]}
          />
        )}
      </AsyncView>
      {open !== null && (
        <GoLiveDetail
          key={open.id}
          request={listedRequest(open, requests.data?.items)}
          me={me}
          approver={approver}
          onChanged={(request) => {
            setOpen(request);
            changed();
          }}
        />
      )}
    </section>
  );
}
