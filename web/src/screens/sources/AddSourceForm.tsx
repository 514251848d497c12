// The form that adds a source to the running service: pick a kind, fill in
// its fields, and the service checks and starts it at once.
import { useState, type FormEvent } from "react";
import { api } from "../../api/client";
import { describeError } from "../../ui/errors";
import { buildSourceBody, formOf, initialValues, jsonProblem, KIND_FORMS, type FieldSpec, type SourceKind } from "./sourceForms";
import type { SourceOutcome } from "./types";

function Field({ field, value, set }: { field: FieldSpec; value: string; set: (v: string) => void }) {
  const id = `source-field-${field.name}`;
  const problem = field.type.startsWith("json") ? jsonProblem(field, value) : null;
  let input;
  if (field.type === "select") {
    input = (
      <select id={id} value={value} onChange={(e) => set(e.target.value)}>
        {field.options?.map((o) => (
          <option key={o}>{o}</option>
        ))}
      </select>
    );
  } else if (field.type === "text" || field.type === "number") {
    input = (
      <input
        id={id}
        value={value}
        inputMode={field.type === "number" ? "numeric" : undefined}
        placeholder={field.placeholder}
        required={field.required}
        onChange={(e) => set(e.target.value)}
      />
    );
  } else {
    input = (
      <textarea
        id={id}
        value={value}
        spellCheck={false}
        rows={field.type === "textarea" ? 3 : Math.min(18, Math.max(4, value.split("\n").length + 1))}
        placeholder={field.placeholder}
        onChange={(e) => set(e.target.value)}
      />
    );
  }
  return (
    <label className={field.type.startsWith("json") || field.type === "textarea" ? "wide" : undefined}>
      <span>
        {field.label}
        {field.required && " *"}
      </span>
      {input}
      {field.help && <small className="muted">{field.help}</small>}
      {problem && value.trim() !== "" && <small className="error">{problem}</small>}
    </label>
  );
}

export function AddSourceForm({ onAdded }: { onAdded: (outcome: SourceOutcome) => void }) {
  const [kind, setKind] = useState<SourceKind>("inject");
  const [values, setValues] = useState<Record<string, string>>(() => initialValues("inject"));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const form = formOf(kind);

  const pick = (next: SourceKind) => {
    setKind(next);
    setValues(initialValues(next));
    setError("");
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const built = buildSourceBody(kind, values);
    if ("error" in built) {
      setError(built.error);
      return;
    }
    setBusy(true);
    setError("");
    try {
      const outcome = await api.post<SourceOutcome>("/api/sources", built.body);
      if (!outcome.ok) setError(`The service did not add ${outcome.key}: ${outcome.error}`);
      else {
        onAdded(outcome);
        setValues((v) => ({ ...v, id: "", name: "" }));
      }
    } catch (err) {
      setError(describeError(err, "add the source"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form id="source-add" className="source-form" onSubmit={(e) => void submit(e)}>
      <h3>Add a source</h3>
      <p className="muted wide" id="source-add-kinds">
        This form starts the kinds the service can add while it runs. OPC UA, MTConnect, FOCAS and the
        other machine sources the README lists are set up under <code>adapters</code> in the configuration file and
        start with the service. A source's records reach a flow only through a Source node whose “Records from”
        matches its key (kind:id).
      </p>
      <label>
        <span>Kind</span>
        <select id="source-kind" value={kind} onChange={(e) => pick(e.target.value as SourceKind)}>
          {KIND_FORMS.map((f) => (
            <option key={f.kind} value={f.kind}>
              {f.title}
            </option>
          ))}
        </select>
      </label>
      <p className="muted wide">{form.help}</p>
      {form.fields.map((field) => (
        <Field key={`${kind}-${field.name}`} field={field} value={values[field.name] ?? ""} set={(v) => setValues((old) => ({ ...old, [field.name]: v }))} />
      ))}
      <div className="wide toolbar">
        <button type="submit" id="source-add-submit" disabled={busy}>
          Add and start
        </button>
        {error && (
          <span id="source-add-error" className="error" role="alert">
            {error}
          </span>
        )}
      </div>
    </form>
  );
}
