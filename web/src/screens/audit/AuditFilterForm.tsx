// The audit filters: edited freely, applied together with "Show".
import { useState, type FormEvent } from "react";
import { NO_FILTERS, type AuditFilters } from "./query";

export function AuditFilterForm({ applied, onApply }: { applied: AuditFilters; onApply: (f: AuditFilters) => void }) {
  const [draft, setDraft] = useState(applied);
  const field = (key: keyof AuditFilters) => ({
    id: `audit-${key}`,
    value: draft[key],
    onChange: (e: { target: { value: string } }) => setDraft({ ...draft, [key]: e.target.value }),
  });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onApply(draft);
  };
  return (
    <form id="audit-filters" className="audit-filters" onSubmit={submit}>
      <label>
        Who
        <input {...field("actor")} placeholder="user or token name" />
      </label>
      <label>
        Action
        <input {...field("action")} placeholder="e.g. token. or flow.deploy" />
      </label>
      <label>
        Target contains
        <input {...field("target")} />
      </label>
      <label>
        Outcome
        <select {...field("result")}>
          <option value="">any</option>
          <option value="ok">done</option>
          <option value="denied">refused</option>
          <option value="error">failed</option>
        </select>
      </label>
      <label>
        From
        <input type="datetime-local" {...field("since")} />
      </label>
      <label>
        To
        <input type="datetime-local" {...field("until")} />
      </label>
      <button type="submit" id="audit-apply">
        Show
      </button>
      <button
        type="button"
        className="secondary"
        id="audit-clear"
        onClick={() => {
          setDraft(NO_FILTERS);
          onApply(NO_FILTERS);
        }}
      >
        Clear
      </button>
    </form>
  );
}
