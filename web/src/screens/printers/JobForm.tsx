// A print job run by hand: the printer, the message to load, field values
// and an optional counter change. The outcome shows the steps the printer
// went through and how far the print was confirmed.
import { useState, type FormEvent } from "react";
import { api, seg } from "../../api/client";
import { describeError } from "../../ui/errors";
import { buildJob, type JobDraft } from "./job";
import type { JobReport, PrinterView } from "./types";

function startDraft(printer: PrinterView | undefined): JobDraft {
  const names = Object.keys(printer?.fields ?? {});
  return { message: "", fields: names.length ? names.map((name) => ({ name, value: "" })) : [{ name: "", value: "" }], counter: "keep", counterValue: "" };
}

export function JobForm({ printers, onRan }: { printers: PrinterView[]; onRan: () => void }) {
  const [printerId, setPrinterId] = useState(printers[0]?.id ?? "");
  const printer = printers.find((p) => p.id === printerId);
  const [draft, setDraft] = useState<JobDraft>(() => startDraft(printer));
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<JobReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (printers.length === 0) return <p className="muted">No printer is switched on to run a job.</p>;

  const setField = (i: number, key: "name" | "value", value: string) =>
    setDraft({ ...draft, fields: draft.fields.map((f, j) => (j === i ? { ...f, [key]: value } : f)) });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setReport(null);
    setError(null);
    const built = buildJob(draft);
    if (!built.ok) {
      setError(built.message);
      return;
    }
    setBusy(true);
    try {
      const reply = await api.post<{ result: JobReport }>(`/api/printers/${seg(printerId)}/jobs`, built.job);
      setReport(reply.result);
    } catch (err) {
      setError(describeError(err, "run the job"));
    } finally {
      setBusy(false);
      onRan();
    }
  };

  const messages = Object.keys(printer?.messages ?? {});
  return (
    <form className="job-form" id="job-form" onSubmit={(e) => void submit(e)}>
      <h3>Run a job by hand</h3>
      <div className="toolbar">
        <label>
          Printer
          <select
            id="job-printer"
            value={printerId}
            onChange={(e) => {
              setPrinterId(e.target.value);
              setDraft(startDraft(printers.find((p) => p.id === e.target.value)));
            }}
          >
            {printers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name ? `${p.name} (${p.id})` : p.id}
              </option>
            ))}
          </select>
        </label>
        <label>
          Message
          <input id="job-message" list="job-messages" value={draft.message} placeholder="message name" onChange={(e) => setDraft({ ...draft, message: e.target.value })} />
          <datalist id="job-messages">
            {messages.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
        </label>
        <label>
          Counter
          <select id="job-counter" value={draft.counter} onChange={(e) => setDraft({ ...draft, counter: e.target.value as JobDraft["counter"] })}>
            <option value="keep">leave as it is</option>
            <option value="reset">reset</option>
            <option value="set">set to…</option>
          </select>
        </label>
        {draft.counter === "set" && (
          <label>
            Counter value
            <input id="job-counter-value" inputMode="numeric" value={draft.counterValue} onChange={(e) => setDraft({ ...draft, counterValue: e.target.value })} />
          </label>
        )}
      </div>
      <fieldset>
        <legend>Field values</legend>
        {draft.fields.map((f, i) => (
          <div className="toolbar" key={i}>
            <input id={`job-field-name-${i}`} aria-label="field name" placeholder="field name" value={f.name} onChange={(e) => setField(i, "name", e.target.value)} />
            <input id={`job-field-value-${i}`} aria-label="field value" placeholder="value" value={f.value} onChange={(e) => setField(i, "value", e.target.value)} />
          </div>
        ))}
        <button type="button" className="secondary" id="job-add-field" onClick={() => setDraft({ ...draft, fields: [...draft.fields, { name: "", value: "" }] })}>
          Add a field
        </button>
      </fieldset>
      <div className="toolbar">
        <button type="submit" id="job-run" disabled={busy}>
          {busy ? "Printing…" : "Run job"}
        </button>
        {error && (
          <span className="error" role="alert" id="job-error">
            {error}
          </span>
        )}
      </div>
      {report && (
        <div id="job-report" role="status">
          <p>
            Done in {report.duration_ms} ms; confirmation: <strong id="job-confirmation">{report.confirmation}</strong>
            {report.verify && report.verify !== "none" ? `; verification: ${report.verify}` : ""}
            {report.log_id !== null ? ` (job log #${report.log_id})` : ""}.
          </p>
          <ol id="job-steps">
            {report.steps.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
        </div>
      )}
    </form>
  );
}
