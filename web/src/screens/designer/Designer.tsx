// The flow designer: everyone who opens it edits one shared draft of the
// flow together, sees the others, checks the draft and makes it live.
import { useEffect, useState } from "react";
import { useSession, hasRole } from "../../app/session";
import { useEnvironment } from "../../app/EnvironmentBanner";
import { describeError } from "../../ui/errors";
import { Loading } from "../../ui/States";
import { Canvas, type Selection } from "./canvas/Canvas";
import { Palette } from "./canvas/Palette";
import { useCollab } from "./collab/useCollab";
import { useUnsaved } from "./collab/useUnsaved";
import { deployDraft } from "./collab/deploy";
import type { ReadOnlyReason } from "./collab/messages";
import type { Fields } from "./model";
import { DebugPanel } from "./panels/DebugPanel";
import { ProblemsPanel } from "./panels/ProblemsPanel";
import { SettingsForm } from "./panels/SettingsForm";
import { placeFindings, validateFlow, type PlacedFindings } from "./panels/findings";
import "./designer.css";

const NO_SELECTION: Selection = { nodes: [], edges: [] };

export default function Designer() {
  const { me } = useSession();
  const environment = useEnvironment().data;
  const collab = useCollab();
  const unsaved = useUnsaved(collab.seq, collab.baseVersion);
  const [tab, setTab] = useState<string | null>(null);
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [focus, setFocus] = useState<{ id: string; at: number } | null>(null);
  const [findings, setFindings] = useState<PlacedFindings | null>(null);
  const [checkText, setCheckText] = useState("");
  const [deployText, setDeployText] = useState<{ ok: boolean; text: string } | null>(null);
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState<"validate" | "deploy" | null>(null);
  const [refusal, setRefusal] = useState("");

  const doc = collab.doc;
  // Before the room answers, the environment and the role tell whether
  // this editor may change anything; afterwards the room decides.
  const readOnly: ReadOnlyReason | null = collab.loaded
    ? collab.readOnly
    : environment?.protected
      ? "protected"
      : hasRole(me, "editor")
        ? null
        : "role";
  const flowId = tab !== null && doc.flows.some((f) => f.id === tab) ? tab : (doc.flows[0]?.id ?? "main");

  const { presence } = collab;
  useEffect(() => {
    presence({ selection, editing: selection.nodes.length === 1 ? selection.nodes[0] : null });
  }, [selection, presence]);

  const selectedNode = selection.nodes.length === 1 ? doc.nodes.find((n) => n.id === selection.nodes[0]) : undefined;

  const validate = async () => {
    setBusy("validate");
    setCheckText("");
    try {
      const found = await validateFlow(doc);
      setFindings(placeFindings(found, doc));
      setCheckText(found.length === 0 ? "No problems found." : `${found.length} ${found.length === 1 ? "problem" : "problems"} found.`);
    } catch (err) {
      setCheckText(describeError(err, "check the flow"));
    } finally {
      setBusy(null);
    }
  };

  const deploy = async () => {
    setBusy("deploy");
    setDeployText(null);
    const outcome = await deployDraft(note);
    setDeployText({ ok: outcome.ok, text: outcome.text });
    if (outcome.ok) setNote("");
    setBusy(null);
    // A refused document: show where the errors are.
    if (!outcome.ok && outcome.invalid) await validate();
  };

  const changeSettings = (set: Fields, unset: string[]) => {
    if (selectedNode) collab.edit([{ t: "node_set", id: selectedNode.id, set, unset }]);
  };

  if (!collab.loaded && collab.link !== "retrying") return <Loading what="the shared draft" />;

  return (
    <section className="designer">
      <h2 id="flows">Flows</h2>
      {readOnly && (
        <p id="designer-readonly" className="readonly-notice" role="status">
          {readOnly === "protected"
            ? `Read-only: the ${collab.environment ?? environment?.name ?? ""} environment is protected. Flows change here only through promotion from another environment or a rollback.`
            : `Read-only: your role${me ? ` (${me.role})` : ""} can look at the flow but not change it. An editor or admin can.`}
        </p>
      )}
      <div className="toolbar">
        <button id="validate" type="button" className="secondary" disabled={busy !== null} onClick={() => void validate()}>
          {busy === "validate" ? "Checking…" : "Validate"}
        </button>
        {!readOnly && (
          <>
            <input id="deploy-message" placeholder="What changed (optional)" value={note} onChange={(e) => setNote(e.target.value)} maxLength={500} />
            <button id="deploy" type="button" disabled={busy !== null} onClick={() => void deploy()}>
              {busy === "deploy" ? "Deploying…" : "Deploy"}
            </button>
          </>
        )}
        <span id="unsaved" className="muted">
          {unsaved ? `${unsaved.count === 0 ? "No" : unsaved.count} unsaved ${unsaved.count === 1 ? "change" : "changes"} · live version ${unsaved.liveVersion}` : ""}
        </span>
        <LinkStatus link={collab.link} pending={collab.pending} retryNow={collab.retryNow} />
      </div>
      <p id="check-result" className="muted" role="status">
        {checkText}
      </p>
      {deployText && (
        <p id="deploy-result" className={deployText.ok ? "deploy-ok" : "error"} role={deployText.ok ? "status" : "alert"}>
          {deployText.text}
        </p>
      )}
      {(refusal || collab.notices.length > 0) && (
        <div id="collab-notices" className="notices">
          {refusal && <p className="error">{refusal}</p>}
          {collab.notices.map((n, i) => (
            <p key={i} className={n.level === "error" ? "error" : "muted"}>
              {n.text}
            </p>
          ))}
          <button type="button" className="secondary" onClick={() => (setRefusal(""), collab.dismiss())}>
            Dismiss
          </button>
        </div>
      )}
      <div id="peers" className="peers">
        {collab.peers.length === 0 ? (
          <span className="muted">Nobody else is editing.</span>
        ) : (
          <>
            <span className="muted">Also here:</span>
            {collab.peers.map((p) => (
              <span key={p.client} className="peer" data-client={p.client} style={{ borderColor: p.color }}>
                <i style={{ background: p.color }} />
                {p.name}
                {p.readonly ? " (viewing)" : ""}
              </span>
            ))}
          </>
        )}
      </div>
      {doc.flows.length > 1 && (
        <nav className="flow-tabs">
          {doc.flows.map((f) => (
            <button key={f.id} id={`flow-tab-${f.id}`} type="button" className={f.id === flowId ? "" : "secondary"} onClick={() => setTab(f.id)}>
              {typeof f.name === "string" && f.name ? f.name : f.id}
            </button>
          ))}
        </nav>
      )}
      <div className="designer-body">
        {!readOnly && <Palette />}
        <Canvas
          doc={doc}
          flowId={flowId}
          readOnly={readOnly !== null}
          findings={findings}
          peers={collab.peers}
          selection={selection}
          setSelection={setSelection}
          focus={focus}
          edit={collab.edit}
          preview={collab.preview}
          refused={setRefusal}
          cursor={(at) => presence({ cursor: at, flow: flowId })}
          emptyText={readOnly ? "This flow has no nodes yet." : "This flow is empty: drag a node kind from the palette onto the canvas to start."}
        />
        <aside className="designer-side">
          {selectedNode ? (
            <SettingsForm node={selectedNode} readOnly={readOnly !== null} onChange={changeSettings} />
          ) : (
            <p className="muted">Select a node to see its settings.</p>
          )}
          <DebugPanel doc={doc} selected={selection.nodes} />
        </aside>
      </div>
      <ProblemsPanel
        findings={findings}
        onSelect={(target) => {
          if (target.node) {
            const node = doc.nodes.find((n) => n.id === target.node);
            if (node?.flow) setTab(node.flow);
            setSelection({ nodes: [target.node], edges: [] });
            setFocus({ id: target.node, at: Date.now() });
          } else if (target.edge) {
            setSelection({ nodes: [], edges: [target.edge] });
          }
        }}
      />
    </section>
  );
}

function LinkStatus({ link, pending, retryNow }: { link: string; pending: number; retryNow: () => void }) {
  if (link === "open") return <span id="collab-status" className="link-ok">Live with the shared draft</span>;
  return (
    <span id="collab-status" className="link-lost" role="status">
      {link === "connecting" ? "Connecting to the shared draft…" : "Connection lost: reconnecting…"}
      {pending > 0 && ` ${pending} ${pending === 1 ? "change waits" : "changes wait"} to be sent.`}
      {link === "retrying" && (
        <button type="button" className="secondary" onClick={retryNow}>
          Reconnect now
        </button>
      )}
    </span>
  );
}
