// The settings form of one node, by its kind: one row per setting of the
// kind's field table. Texts are stored when the field is left, choices at
// once; a secret is stored as a reference to its name and never shown.
import { useState } from "react";
import { kindOf } from "../kinds";
import type { Fields, NodeEntity } from "../model";
import { fieldsFor, hasFieldTable, type SettingField } from "./settingFields";
import { parseTyped, readSetting, secretHolding, settingChange, shownText } from "./settingValues";
import "./panels.css";

// Members every node has that the canvas, not this form, looks after.
const PLACED = ["id", "type", "flow", "x", "y"];

export function SettingsForm({
  node,
  readOnly,
  onChange,
}: {
  node: NodeEntity;
  readOnly: boolean;
  onChange: (set: Fields, unset: string[]) => void;
}) {
  const kind = kindOf(node.type);
  const fields = fieldsFor(node);
  return (
    <form id="settings" className="settings-form" onSubmit={(e) => e.preventDefault()} aria-label={`Settings of ${node.id}`}>
      <h3>
        {kind ? kind.label : node.type} <code className="muted">{node.id}</code>
      </h3>
      {kind && <p className="muted">{kind.hint}</p>}
      {!hasFieldTable(node.type) && <UnknownKind node={node} readOnly={readOnly} onChange={onChange} />}
      {hasFieldTable(node.type) && fields.length === 0 && <p className="muted">This node has no settings.</p>}
      {fields.map((field) => (
        <FieldRow key={`${node.id}/${field.key}`} node={node} field={field} readOnly={readOnly} onChange={onChange} />
      ))}
      {fields.some((f) => f.required) && <p className="muted">* required</p>}
    </form>
  );
}

function FieldRow({
  node,
  field,
  readOnly,
  onChange,
}: {
  node: NodeEntity;
  field: SettingField;
  readOnly: boolean;
  onChange: (set: Fields, unset: string[]) => void;
}) {
  const [problem, setProblem] = useState<string | null>(null);
  const stored = readSetting(node, field.key);
  const id = `setting-${field.key.replace(/\./g, "-")}`;
  const store = (value: unknown) => {
    if (value === stored) return;
    const change = settingChange(node, field.key, value);
    onChange(change.set, change.unset);
  };
  const shown = shownText(field, stored);
  const commitText = (typed: string) => {
    // Leaving a field untouched changes nothing, not even a value the
    // field cannot show (a secret written in clear).
    if (typed === shown) return;
    const parsed = parseTyped(field, typed);
    if ("error" in parsed) {
      setProblem(parsed.error);
      return;
    }
    setProblem(null);
    if (JSON.stringify(parsed.value) !== JSON.stringify(stored)) store(parsed.value);
  };
  // Keyed by the stored text: a change made elsewhere (another editor)
  // replaces what the field shows.
  const common = { id, defaultValue: shown, disabled: readOnly, onBlur: (e: { currentTarget: { value: string } }) => commitText(e.currentTarget.value) };

  let control;
  switch (field.type) {
    case "boolean":
      // A flag the service takes as on when unset shows so, and is stored
      // only when switched off.
      control = field.defaultOn ? (
        <input id={id} type="checkbox" checked={stored !== false} disabled={readOnly} onChange={(e) => store(e.currentTarget.checked ? undefined : false)} />
      ) : (
        <input id={id} type="checkbox" checked={stored === true} disabled={readOnly} onChange={(e) => store(e.currentTarget.checked ? true : undefined)} />
      );
      break;
    case "select": {
      const current = stored === undefined || stored === null ? "" : String(stored);
      const options = field.options ?? [];
      control = (
        <select id={id} value={current} disabled={readOnly} onChange={(e) => store(e.currentTarget.value === "" ? undefined : e.currentTarget.value)}>
          <option value="">{field.required ? "— choose —" : "(not set)"}</option>
          {options.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
          {current !== "" && !options.includes(current) && <option value={current}>{current}</option>}
        </select>
      );
      break;
    }
    case "json":
    case "code":
    case "list":
      control = <textarea key={shown} {...common} rows={field.type === "code" ? 6 : 3} spellCheck={false} className={field.type === "code" ? "code" : undefined} />;
      break;
    case "secret":
      control = <SecretInput key={shown} field={field} stored={stored} common={common} />;
      break;
    default:
      // A number is typed as text: the browser gives a number input that does
      // not parse as empty, which would unset the setting without a word
      // instead of saying it is not a number.
      control = <input key={shown} {...common} type="text" inputMode={field.type === "number" ? "decimal" : undefined} />;
  }

  return (
    <div className="setting">
      <label htmlFor={id}>
        {field.label}
        {field.required && <span className="required" title="required"> *</span>}
        {field.language && field.type === "code" && <span className="muted"> ({languageOf(node, field)})</span>}
      </label>
      <div className="setting-control">
        {control}
        {field.unit && <span className="muted unit">{field.unit}</span>}
      </div>
      {field.help && <p className="muted help">{field.help}</p>}
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}

// A transform's program is JavaScript or a DSL program by its `backend`.
function languageOf(node: NodeEntity, field: SettingField): string {
  if (node.type === "transform" && field.key === "script") return String(node.backend ?? "").trim().toLowerCase() === "dsl" ? "DSL" : "JavaScript";
  return field.language ?? "";
}

function SecretInput({ field, stored, common }: { field: SettingField; stored: unknown; common: Record<string, unknown> }) {
  const held = secretHolding(stored);
  return (
    <span className="secret">
      <input {...common} type="text" autoComplete="off" placeholder="name of a stored secret" aria-describedby={`${String(common.id)}-held`} />
      <span id={`${String(common.id)}-held`} className={held.kind === "clear" ? "error" : "muted"}>
        {held.kind === "secret" && "stored secret"}
        {held.kind === "env" && "from the environment variable of this name"}
        {held.kind === "clear" && `${field.label} is written here in clear; the service refuses it. Give a secret name instead.`}
      </span>
    </span>
  );
}

// A kind this dashboard has no form for: its settings as one JSON object.
function UnknownKind({ node, readOnly, onChange }: { node: NodeEntity; readOnly: boolean; onChange: (set: Fields, unset: string[]) => void }) {
  const [problem, setProblem] = useState<string | null>(null);
  const own = Object.fromEntries(Object.entries(node).filter(([k]) => !PLACED.includes(k)));
  const text = JSON.stringify(own, null, 2);
  const commit = (typed: string) => {
    let value: unknown;
    try {
      value = JSON.parse(typed);
    } catch {
      setProblem("The settings are not valid JSON");
      return;
    }
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      setProblem("The settings must be one JSON object");
      return;
    }
    setProblem(null);
    const next = value as Fields;
    const set = Object.fromEntries(Object.entries(next).filter(([k]) => !PLACED.includes(k)));
    const unset = Object.keys(own).filter((k) => !(k in next));
    onChange(set, unset);
  };
  return (
    <div className="setting">
      <label htmlFor="setting-all">Settings (JSON)</label>
      <textarea id="setting-all" key={text} defaultValue={text} rows={8} className="code" disabled={readOnly} onBlur={(e) => commit(e.currentTarget.value)} />
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}
