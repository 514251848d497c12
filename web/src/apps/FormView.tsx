// The form component: fields from the schema the runtime view resolved,
// with the definition's overrides and starting values; the browser's checks
// run before anything is sent, then the action gets the values as `input`.
import { useMemo, useState } from "react";
import { asText, evalValue, type Context } from "./evaluate";
import { readPath } from "./format";
import { dateTimeToLocal, formFields, formInput, formProblems, type FieldSpec } from "./form";
import { Problem, useRunAction } from "./actions";
import { useSource, useTemplateContext, type Def } from "./runtime";

function Options({ field, value, onChange, id }: { field: FieldSpec; value: string; onChange: (v: string) => void; id: string }) {
  const from = field.optionsFrom;
  const state = useSource(from?.source, { page_size: 200 });
  const options = from
    ? (state.data?.rows ?? []).map((row) => ({ value: asText(readPath(row, from.value)), label: asText(readPath(row, from.label ?? from.value)) }))
    : field.options;
  return (
    <select id={id} value={value} disabled={field.readonly} onChange={(e) => onChange(e.target.value)}>
      <option value="">{field.required ? "Choose…" : "—"}</option>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function Input({ field, value, onChange, id }: { field: FieldSpec; value: unknown; onChange: (v: unknown) => void; id: string }) {
  const text = value === undefined || value === null ? "" : String(value);
  const common = { id, name: field.name, disabled: field.readonly, placeholder: field.placeholder };
  switch (field.widget) {
    case "select":
      return <Options field={field} value={text} onChange={onChange} id={id} />;
    case "textarea":
      return <textarea {...common} value={text} onChange={(e) => onChange(e.target.value)} />;
    case "checkbox":
    case "switch":
      return <input {...common} type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
    case "datetime":
      return <input {...common} type="datetime-local" value={text} onChange={(e) => onChange(e.target.value)} />;
    default:
      return <input {...common} type={["number", "date", "email", "url", "password"].includes(field.widget) ? field.widget : "text"} value={text} onChange={(e) => onChange(e.target.value)} />;
  }
}

function startValues(fields: FieldSpec[], ctx: Context): Record<string, unknown> {
  return Object.fromEntries(
    fields
      .filter((f) => f.initial !== undefined)
      .map((f) => {
        const value = evalValue(f.initial, ctx);
        return [f.name, f.widget === "datetime" ? dateTimeToLocal(value) : value];
      }),
  );
}

export function FormComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const fields = useMemo(() => formFields(c.resolved_schema ?? c.schema, c.fields, c.initial), [c]);
  const [values, setValues] = useState<Record<string, unknown>>(() => startValues(fields, ctx));
  const [problems, setProblems] = useState<Record<string, string>>({});
  const { busy, problem, run } = useRunAction();
  const id = String(c.id);

  const submit = async () => {
    const found = formProblems(fields, values);
    setProblems(found);
    if (Object.keys(found).length > 0) return;
    const input = formInput(fields, values);
    const done = await run(String(c.action), input, c.on_success, { ...ctx, form: input });
    if (done && c.reset_on_success === true) setValues(startValues(fields, ctx));
  };

  return (
    <form
      className={`app-form cols-${c.columns === 2 ? 2 : 1}`}
      id={`${id}-form`}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      {typeof c.schema_error === "string" && <p className="error">This form cannot be shown: {c.schema_error}</p>}
      {fields
        .filter((f) => !f.hidden)
        .map((f) => (
          <label key={f.name} className="app-field">
            <span>
              {f.label}
              {f.required ? " *" : ""}
            </span>
            <Input field={f} value={values[f.name]} onChange={(v) => setValues({ ...values, [f.name]: v })} id={`${id}-${f.name}`} />
            {f.help && <small className="muted">{f.help}</small>}
            {problems[f.name] && (
              <small className="error" id={`${id}-${f.name}-problem`}>
                {problems[f.name]}
              </small>
            )}
          </label>
        ))}
      <div className="toolbar">
        <button type="submit" id={`${id}-submit`} disabled={busy}>
          {typeof c.submit_label === "string" ? c.submit_label : "Submit"}
        </button>
      </div>
      <Problem problem={problem} id={`${id}-problem`} />
    </form>
  );
}
