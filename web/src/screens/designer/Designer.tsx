// The flow designer: everyone who opens it edits one shared draft of the
// flow together, sees the others, checks the draft and makes it live.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject, type SetStateAction } from "react";
import { navigate, useLocation } from "../../app/router";
import { useSession, hasRole } from "../../app/session";
import { useEnvironment } from "../../app/EnvironmentBanner";
import { describeError } from "../../ui/errors";
import { Loading } from "../../ui/States";
import { Canvas, type Selection } from "./canvas/Canvas";
import { Palette } from "./canvas/Palette";
import { useCollab } from "./collab/useCollab";
import { useUnsaved } from "./collab/useUnsaved";
import { deployDraft, deployHold } from "./collab/deploy";
import { api } from "../../api/client";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { copySelection, pasteOps, type Clip } from "./clipboard";
import { History } from "./history";
import type { Op } from "./model";
import type { Peer, ReadOnlyReason } from "./collab/messages";
import type { Fields } from "./model";
import { DebugPanel } from "./panels/DebugPanel";
import { ProblemsPanel } from "./panels/ProblemsPanel";
import { SettingsForm } from "./panels/SettingsForm";
import { placeFindings, validateFlow, type PlacedFindings } from "./panels/findings";
import { designerReducer, DISCARDED_TEXT, INITIAL_STATE, type SideTab } from "./designerState";
import { ADD_SOURCE_PARAM, alreadyTaken, sourceNodeOps } from "./sourceOffer";
import "./designer.css";

export default function Designer() {
  const { me } = useSession();
  const environment = useEnvironment().data;
  const collab = useCollab();
  const unsaved = useUnsaved(collab.seq, collab.baseVersion);
  const [state, dispatch] = useReducer(designerReducer, INITIAL_STATE);
  const { tab, selection, focus, findings, checkText, deployText, note, busy, refusal, side, discarding } = state;
  // The canvas changes the selection as with a state setter.
  const setSelection = useCallback((next: SetStateAction<Selection>) => dispatch({ type: "selection_changed", selection: next }), []);
  const refused = useCallback((text: string) => dispatch({ type: "edit_refused", text }), []);
  const frame = useRef<HTMLElement>(null);
  const height = useWindowFill(frame);
  const history = useRef(new History());
  const clip = useRef<Clip | null>(null);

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

  // A node picked on the canvas while the problems show brings up its
  // settings; one picked from the problems list keeps the list in view,
  // and the debug tab follows the selection as it is.
  const pickedFromProblems = useRef(false);
  const selectedId = selectedNode?.id;
  useEffect(() => {
    if (selectedId === undefined) return;
    if (!pickedFromProblems.current) dispatch({ type: "node_picked_on_canvas" });
    pickedFromProblems.current = false;
  }, [selectedId]);

  const validate = async () => {
    dispatch({ type: "check_started" });
    try {
      const found = await validateFlow(doc);
      dispatch({ type: "check_finished", findings: placeFindings(found, doc), count: found.length });
    } catch (err) {
      dispatch({ type: "check_failed", text: describeError(err, "check the flow") });
    }
  };

  const deploy = async () => {
    dispatch({ type: "deploy_started" });
    const outcome = await deployDraft(note);
    dispatch({ type: "deploy_finished", outcome: { ok: outcome.ok, text: outcome.text } });
    // A refused document: show where the errors are, as the deploy found
    // them (a fresh check could differ from what the deploy saw).
    if (!outcome.ok && outcome.invalid) {
      if (outcome.findings) dispatch({ type: "check_finished", findings: placeFindings(outcome.findings, doc), count: outcome.findings.length });
      else await validate();
    }
  };

  // Every edit made here is remembered for undo; an undo or redo is sent
  // as an edit of its own and not remembered again.
  const editRecorded = (ops: Op[]) => {
    if (ops.length === 0) return;
    history.current.record(doc, ops);
    collab.edit(ops);
    dispatch({ type: "history_changed" });
  };
  const replay = (ops: Op[] | null) => {
    if (!ops || ops.length === 0) return;
    collab.edit(ops);
    dispatch({ type: "history_changed" });
  };
  // A source sent here from the Sources screen: offered, never added unasked.
  const { path, query } = useLocation();
  const offered = query.get(ADD_SOURCE_PARAM);
  const closeOffer = () => navigate(path, true);
  const addOffered = () => {
    if (!offered) return;
    const { ops, id } = sourceNodeOps(doc, flowId, offered);
    editRecorded(ops);
    dispatch({ type: "node_shown", id, at: Date.now() });
    closeOffer();
  };
  const undo = () => replay(history.current.undo());
  const redo = () => replay(history.current.redo());
  const paste = () => {
    if (!clip.current) return;
    const { ops, ids } = pasteOps(doc, clip.current, flowId);
    editRecorded(ops);
    dispatch({ type: "nodes_selected", ids });
  };

  const keys = useRef({ undo, redo, paste, copy: () => {} });
  keys.current = { undo, redo, paste, copy: () => (clip.current = copySelection(doc, selection.nodes) ?? clip.current) };
  useEffect(() => {
    if (readOnly) return;
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      // Typing in a field keeps the field's own undo, copy and paste.
      if (target && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName))) return;
      if (!(event.ctrlKey || event.metaKey)) return;
      const key = event.key.toLowerCase();
      const run = key === "z" ? (event.shiftKey ? keys.current.redo : keys.current.undo)
        : key === "y" ? keys.current.redo
        : key === "c" ? keys.current.copy
        : key === "v" ? keys.current.paste
        : null;
      if (!run) return;
      event.preventDefault();
      run();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [readOnly]);

  const discard = async () => {
    dispatch({ type: "discard_confirmed" });
    try {
      await api.post("/api/collab/discard", {});
      history.current.clear();
      dispatch({ type: "discard_finished", outcome: { ok: true, text: DISCARDED_TEXT } });
    } catch (err) {
      dispatch({ type: "discard_finished", outcome: { ok: false, text: describeError(err, "discard the draft") } });
    }
  };

  const changeSettings = (set: Fields, unset: string[]) => {
    if (selectedNode) editRecorded([{ t: "node_set", id: selectedNode.id, set, unset }]);
  };

  if (!collab.loaded && collab.link !== "retrying") return <Loading what="the shared draft" />;

  const deployWaits = deployHold(collab.link, collab.pending);

  const pickSide = (side: SideTab) => dispatch({ type: "side_picked", side });

  return (
    <section className="designer" ref={frame} style={height ? { height } : undefined}>
      <div className="designer-head">
        <h2 id="flows">Flows</h2>
        <div className="toolbar">
          {!readOnly && (
            <>
              <button id="undo" type="button" className="secondary" disabled={!history.current.canUndo} onClick={undo} title="Undo (Ctrl+Z)">
                Undo
              </button>
              <button id="redo" type="button" className="secondary" disabled={!history.current.canRedo} onClick={redo} title="Redo (Ctrl+Shift+Z)">
                Redo
              </button>
            </>
          )}
          <button id="validate" type="button" className="secondary" disabled={busy !== null} onClick={() => void validate()}>
            {busy === "validate" ? "Checking…" : "Validate"}
          </button>
          {!readOnly && (
            <>
              <input id="deploy-message" placeholder="What changed (optional)" value={note} onChange={(e) => dispatch({ type: "note_changed", note: e.target.value })} maxLength={500} />
              <button id="deploy" type="button" disabled={busy !== null || deployWaits !== null} title={deployWaits ?? undefined} onClick={() => void deploy()}>
                {busy === "deploy" ? "Deploying…" : "Deploy"}
              </button>
            </>
          )}
          <span id="unsaved" className="muted">
            {unsaved ? `${unsaved.count === 0 ? "No" : unsaved.count} unsaved ${unsaved.count === 1 ? "change" : "changes"} · live version ${unsaved.liveVersion}` : ""}
          </span>
          {!readOnly && unsaved && unsaved.count > 0 && (
            <button id="discard-draft" type="button" className="secondary" onClick={() => dispatch({ type: "discard_asked" })}>
              Discard my draft
            </button>
          )}
          <LinkStatus link={collab.link} pending={collab.pending} retryNow={collab.retryNow} />
          <Peers peers={collab.peers} />
        </div>
      </div>
      {doc.flows.length > 1 && (
        <nav className="flow-tabs">
          {doc.flows.map((f) => (
            <button key={f.id} id={`flow-tab-${f.id}`} type="button" className={f.id === flowId ? "" : "secondary"} onClick={() => dispatch({ type: "tab_picked", flow: f.id })}>
              {typeof f.name === "string" && f.name ? f.name : f.id}
            </button>
          ))}
        </nav>
      )}
      {discarding && (
        <ConfirmDialog title="Discard the draft's changes?" confirmLabel="Discard" danger onConfirm={() => void discard()} onCancel={() => dispatch({ type: "discard_cancelled" })}>
          The shared draft goes back to the live flow (version {unsaved?.liveVersion}). Every change made since, also by the others
          editing it now, is lost.
        </ConfirmDialog>
      )}
      <div className="designer-body">
        {!readOnly && <Palette />}
        <div className="canvas-frame">
          <Canvas
            doc={doc}
            flowId={flowId}
            readOnly={readOnly !== null}
            findings={findings}
            peers={collab.peers}
            selection={selection}
            setSelection={setSelection}
            focus={focus}
            edit={editRecorded}
            preview={collab.preview}
            refused={refused}
            cursor={(at) => presence({ cursor: at, flow: flowId })}
            emptyText={readOnly ? "This flow has no nodes yet." : "This flow is empty: drag a node kind from the palette onto the canvas to start."}
          />
          {/* Messages float over the canvas so that none of them moves it. */}
          <div className="designer-messages">
            {readOnly && (
              <p id="designer-readonly" className="readonly-notice" role="status">
                {readOnly === "protected"
                  ? `Read-only: the ${collab.environment ?? environment?.name ?? ""} environment is protected. Flows change here only through promotion from another environment or a rollback.`
                  : `Read-only: your role${me ? ` (${me.role})` : ""} can look at the flow but not change it. An editor or admin can.`}
              </p>
            )}
            {offered && readOnly === null && collab.loaded && (
              <p id="source-offer" className="message" role="status">
                {alreadyTaken(doc, offered)
                  ? `A source node of this draft already takes the records of ${offered}.`
                  : `No node of the flow takes the records of ${offered} yet.`}
                {!alreadyTaken(doc, offered) && (
                  <button id="source-offer-add" type="button" onClick={addOffered}>
                    Add a source node for it
                  </button>
                )}
                <button type="button" className="link" onClick={closeOffer}>
                  Dismiss
                </button>
              </p>
            )}
            <p id="check-result" className="message muted" role="status">
              {checkText}
            </p>
            {deployText && (
              <p id="deploy-result" className={`message ${deployText.ok ? "deploy-ok" : "error"}`} role={deployText.ok ? "status" : "alert"}>
                {deployText.text}
                <button type="button" className="link" onClick={() => dispatch({ type: "deploy_result_dismissed" })}>
                  Dismiss
                </button>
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
                <button type="button" className="secondary" onClick={() => (dispatch({ type: "notices_dismissed" }), collab.dismiss())}>
                  Dismiss
                </button>
              </div>
            )}
          </div>
        </div>
        <aside className="designer-side">
          <div className="side-tabs" role="tablist">
            {SIDE_TABS.map(([key, title]) => (
              <button
                key={key}
                id={`side-tab-${key}`}
                type="button"
                role="tab"
                aria-selected={side === key}
                className={side === key ? "current" : ""}
                onClick={() => pickSide(key)}
              >
                {title}
                {key === "problems" && findings && problemCount(findings) > 0 ? ` (${problemCount(findings)})` : ""}
              </button>
            ))}
          </div>
          <div className="side-body" hidden={side !== "settings"}>
            {selectedNode ? (
              <SettingsForm node={selectedNode} readOnly={readOnly !== null} onChange={changeSettings} />
            ) : (
              <p className="muted">{selection.nodes.length > 1 ? `${selection.nodes.length} nodes selected.` : "Select a node to see its settings."}</p>
            )}
          </div>
          <div className="side-body" hidden={side !== "problems"}>
            <ProblemsPanel
              findings={findings}
              onSelect={(target) => {
                if (target.node) {
                  pickedFromProblems.current = true;
                  const node = doc.nodes.find((n) => n.id === target.node);
                  dispatch({ type: "node_shown", id: target.node, at: Date.now(), flow: node?.flow || undefined });
                } else if (target.edge) {
                  setSelection({ nodes: [], edges: [target.edge] });
                }
              }}
            />
          </div>
          <div className="side-body" hidden={side !== "debug"}>
            <DebugPanel doc={doc} selected={selection.nodes} />
          </div>
        </aside>
      </div>
    </section>
  );
}

const SIDE_TABS: [SideTab, string][] = [
  ["settings", "Settings"],
  ["problems", "Problems"],
  ["debug", "Debug"],
];

function problemCount(findings: PlacedFindings): number {
  return findings.general.length + [...findings.nodes.values(), ...findings.edges.values()].reduce((n, list) => n + list.length, 0);
}

// The other editors of the draft, in the toolbar's row.
function Peers({ peers }: { peers: Peer[] }) {
  return (
    <span id="peers" className="peers">
      {peers.length === 0 ? (
        <span className="muted">Nobody else is editing.</span>
      ) : (
        <>
          <span className="muted">Also here:</span>
          {peers.map((p) => (
            <span key={p.client} className="peer" data-client={p.client} style={{ borderColor: p.color }}>
              <i style={{ background: p.color }} />
              {p.name}
              {p.readonly ? " (viewing)" : ""}
            </span>
          ))}
        </>
      )}
    </span>
  );
}

// The height that lets the designer end at the window's bottom edge, so
// that the canvas takes the room left below the bar and the toolbar.
function useWindowFill(frame: RefObject<HTMLElement | null>): number | null {
  const [height, setHeight] = useState<number | null>(null);
  // Measured after every render: the frame appears only once the draft has
  // loaded, and what sits above it (banners, notices) may change.
  useLayoutEffect(() => {
    if (!frame.current) return;
    const top = frame.current.getBoundingClientRect().top + window.scrollY;
    const next = Math.max(360, Math.floor(window.innerHeight - top - 20));
    if (next !== height) setHeight(next);
  });
  useEffect(() => {
    const fit = () => setHeight(null);
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, []);
  return height;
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
