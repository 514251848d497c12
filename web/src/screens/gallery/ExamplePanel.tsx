// One example: its questions, the mock switch, the render and its preview,
// the insert into the shared draft, then installing what it ships and the
// sample run against the draft, each step shown with its result. Nothing is
// deployed here.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { describeError } from "../../ui/errors";
import type { Collab } from "../designer/collab/useCollab";
import { answers, insertedWords, insertOps, installSteps, nextPrefix, RUN_WORDS } from "./gallery";
import { InputsForm } from "./InputsForm";
import type { ExampleEntry, RenderReply, TestReply } from "./types";

const PROTECTED_MOCK = "mock services are disabled in a protected environment: render with mock=false and fill in the real systems";

type StepResult = { label: string; ok: boolean; text: string };

export function ExamplePanel({ example: ex, mockAvailable, collab, secrets, printers, onClose }: { example: ExampleEntry; mockAvailable: boolean; collab: Collab; secrets: string[] | null; printers: string[]; onClose: () => void }) {
  const [form, setForm] = useState<Record<string, string>>({});
  const [mock, setMock] = useState(mockAvailable && ex.mock !== undefined);
  const [prefix, setPrefix] = useState(ex.id);
  const [rendered, setRendered] = useState<RenderReply | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // The number of nodes inserted.
  const [inserted, setInserted] = useState<number | null>(null);
  const [installed, setInstalled] = useState<StepResult[]>([]);
  const [trial, setTrial] = useState<TestReply | null>(null);
  const [busy, setBusy] = useState(false);

  const render = async () => {
    setProblem(null);
    setRendered(null);
    setInserted(null);
    setInstalled([]);
    setTrial(null);
    const given = answers(ex.inputs, form);
    if (!given.ok) return setProblem(given.message);
    setBusy(true);
    try {
      setRendered(await api.post<RenderReply>(`/api/examples/${seg(ex.id)}/render`, { values: given.values, mock, prefix: prefix.trim() }));
    } catch (err) {
      setProblem(describeError(err, "render the example"));
    } finally {
      setBusy(false);
    }
  };

  const insert = () => {
    if (!rendered) return;
    const planned = insertOps(collab.doc, rendered.rendered.flow);
    if (!planned.ok) {
      setProblem(`The draft already holds ${planned.clashes.slice(0, 3).join(", ")}${planned.clashes.length > 3 ? ", …" : ""}: this example was inserted with the prefix "${prefix}" before. Choose another prefix (for instance "${nextPrefix(prefix, collab.doc)}") and render again.`);
      return;
    }
    setProblem(null);
    collab.edit(planned.ops);
    setInserted(rendered.rendered.flow.nodes.length);
  };

  const install = async () => {
    if (!rendered) return;
    setBusy(true);
    const results: StepResult[] = [];
    for (const step of installSteps(rendered.rendered)) {
      try {
        await (step.method === "PUT" ? api.put(step.path, step.body) : api.post(step.path, step.body));
        results.push({ label: step.label, ok: true, text: "done" });
      } catch (err) {
        results.push({ label: step.label, ok: false, text: describeError(err, `install the ${step.label}`) });
      }
      setInstalled([...results]);
    }
    setBusy(false);
  };

  const tryIt = async () => {
    const sample = rendered?.rendered.try;
    if (!sample) return;
    setBusy(true);
    setProblem(null);
    try {
      setTrial(await api.post<TestReply>("/api/flow/test", { flow: collab.doc, source_node: sample.node, record: sample.record }));
    } catch (err) {
      setProblem(describeError(err, "run the sample"));
    } finally {
      setBusy(false);
    }
  };

  const r = rendered?.rendered;
  const steps = r ? installSteps(r) : [];
  const insertOutcome = inserted !== null ? insertedWords(inserted, collab.pending) : null;
  return (
    <section className="gallery-panel" id="gallery-panel">
      <h3>{ex.title}</h3>
      <p>{ex.description}</p>
      <p className="muted">{`${RUN_WORDS[ex.runs.mode] ?? ex.runs.mode}: ${ex.runs.note}`}</p>
      <InputsForm inputs={ex.inputs} form={form} setForm={setForm} secrets={secrets} printers={printers} mock={mock} />
      {ex.mock !== undefined && (
        <label className="inline">
          <span>
            <input type="checkbox" id="gallery-mock" checked={mock} disabled={!mockAvailable} onChange={(e) => setMock(e.target.checked)} /> Answer with mock services instead of the real systems
          </span>
          {!mockAvailable && <small id="gallery-mock-off">{PROTECTED_MOCK}</small>}
        </label>
      )}
      <label>
        Prefix of the ids
        <input id="gallery-prefix" value={prefix} onChange={(e) => setPrefix(e.target.value)} />
      </label>
      <div className="toolbar">
        <button type="button" id="gallery-render" disabled={busy} onClick={() => void render()}>
          Render
        </button>
        <button type="button" className="secondary" onClick={onClose}>
          Close
        </button>
      </div>
      {problem && (
        <p className="error" role="alert" id="gallery-problem">
          {problem}
        </p>
      )}
      {r && (
        <div id="gallery-preview">
          <h4>Preview</h4>
          <p>{`${r.flow.nodes.length} nodes, ${r.flow.edges.length} edges${rendered.mock ? ", answering with mock services" : ""}.`}</p>
          <ul id="gallery-preview-nodes">
            {r.flow.nodes.map((n) => (
              <li key={n.id}>
                <code>{n.id}</code> {n.type}
              </li>
            ))}
          </ul>
          {r.secrets.length > 0 && <p className="muted">{`Reads the secrets ${r.secrets.join(", ")}.`}</p>}
          {r.sources.length > 0 && <p className="muted">{`Sources: ${r.sources.join("; ")}.`}</p>}
          <p className="muted">{steps.length ? `Ships: ${steps.map((s) => s.label).join(", ")}.` : "Ships nothing besides the flow."}</p>
          <div className="toolbar">
            <button type="button" id="gallery-insert" disabled={busy || collab.readOnly !== null || !collab.loaded || collab.link !== "open"} onClick={insert}>
              Insert into the draft
            </button>
            {collab.readOnly !== null && <span className="muted">The shared draft is read-only for you.</span>}
            {collab.readOnly === null && collab.link !== "open" && <span className="muted">Waiting for the connection to the shared draft.</span>}
          </div>
        </div>
      )}
      {insertOutcome && (
        <div id="gallery-after">
          <p className="muted" id={insertOutcome.done ? "gallery-inserted" : "gallery-inserting"}>
            {insertOutcome.text}
          </p>
          <div className="toolbar">
            {steps.length > 0 && (
              <button type="button" id="gallery-install" disabled={busy} onClick={() => void install()}>
                Install what it ships
              </button>
            )}
            {r?.try && (
              <button type="button" className="secondary" id="gallery-try" disabled={busy} onClick={() => void tryIt()}>
                Try it on its sample
              </button>
            )}
          </div>
          {installed.length > 0 && (
            <ul className="gallery-steps" id="gallery-install-steps">
              {installed.map((s) => (
                <li key={s.label} className={s.ok ? "ok" : "error"}>
                  {`${s.label}: ${s.text}`}
                </li>
              ))}
            </ul>
          )}
          {trial && (
            <div id="gallery-trial">
              <p>{trial.ok ? "The sample ran through." : "The sample failed at a step."}</p>
              <ul className="gallery-steps">
                {trial.steps.map((s, i) => (
                  <li key={`${s.node_id}-${i}`} className={s.status === "fail" ? "error" : "ok"}>
                    {`${s.node_id}: ${s.status}${s.error ? ` (${s.error})` : ""}`}
                    {s.output !== undefined && <div className="gallery-json">{JSON.stringify(s.output)}</div>}
                  </li>
                ))}
              </ul>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
