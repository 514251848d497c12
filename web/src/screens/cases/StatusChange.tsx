// The form that moves a case (or many) to another status: a resolution
// when resolving, and the note the service asks for, checked before sending.
import { useState } from "react";
import { MAX_NOTE, RESOLUTION_WORDS, STATUS_WORDS, statusProblem, type StatusForm } from "./cases";
import type { CaseStatus, Resolution } from "./types";

export function StatusChange({
  idPrefix,
  choices,
  busy,
  error,
  onSubmit,
}: {
  idPrefix: string;
  choices: CaseStatus[];
  busy: boolean;
  error: string | null;
  onSubmit: (form: StatusForm) => void;
}) {
  const [form, setForm] = useState<StatusForm>({ status: choices[0], resolution: "", comment: "", reference: "" });
  const [problem, setProblem] = useState<string | null>(null);
  const status = choices.includes(form.status) ? form.status : choices[0];
  const submit = () => {
    const asked = { ...form, status };
    const found = statusProblem(asked);
    setProblem(found);
    if (!found) onSubmit(asked);
  };
  return (
    <div className="case-status-form" id={`${idPrefix}-form`}>
      <label>
        Move to
        <select id={`${idPrefix}-status`} value={status} onChange={(e) => setForm({ ...form, status: e.target.value as CaseStatus })}>
          {choices.map((s) => (
            <option key={s} value={s}>
              {s === "open" ? "open again" : STATUS_WORDS[s]}
            </option>
          ))}
        </select>
      </label>
      {status === "resolved" && (
        <label>
          How
          <select id={`${idPrefix}-resolution`} value={form.resolution} onChange={(e) => setForm({ ...form, resolution: e.target.value as Resolution | "" })}>
            <option value="">choose…</option>
            {(Object.keys(RESOLUTION_WORDS) as Resolution[]).map((r) => (
              <option key={r} value={r}>
                {RESOLUTION_WORDS[r]}
              </option>
            ))}
          </select>
        </label>
      )}
      {status === "resolved" && form.resolution === "corrected" && (
        <label>
          Reference of the correction
          <input id={`${idPrefix}-reference`} value={form.reference} maxLength={MAX_NOTE} onChange={(e) => setForm({ ...form, reference: e.target.value })} />
        </label>
      )}
      <label className="wide">
        Note{status === "ignored" || form.resolution === "written_off" ? " (required)" : ""}
        <textarea id={`${idPrefix}-comment`} rows={2} value={form.comment} onChange={(e) => setForm({ ...form, comment: e.target.value })} />
      </label>
      <div className="toolbar">
        <button type="button" id={`${idPrefix}-apply`} disabled={busy} onClick={submit}>
          Change
        </button>
        {(problem || error) && (
          <span className="error" role="alert" id={`${idPrefix}-error`}>
            {problem ?? error}
          </span>
        )}
      </div>
    </div>
  );
}
