// Reading a node's setting for its form field and turning what was typed
// back into the node change (members set, members removed) that stores it.
import type { Fields } from "../model";
import type { SettingField } from "./settingFields";

export interface Change {
  set: Fields;
  unset: string[];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The value at a dotted key ("smtp.host"), or undefined.
export function readSetting(node: Fields, key: string): unknown {
  let at: unknown = node;
  for (const part of key.split(".")) {
    if (!isObject(at)) return undefined;
    at = at[part];
  }
  return at;
}

// The change that stores `value` at a dotted key; undefined removes it. A
// nested value rewrites its top-level member as a whole, since a change
// names top-level members only.
export function settingChange(node: Fields, key: string, value: unknown): Change {
  const [top, ...rest] = key.split(".");
  if (rest.length === 0) return value === undefined ? { set: {}, unset: [top] } : { set: { [top]: value }, unset: [] };
  const root: Record<string, unknown> = isObject(node[top]) ? structuredClone(node[top] as Record<string, unknown>) : {};
  let at = root;
  for (const part of rest.slice(0, -1)) {
    if (!isObject(at[part])) at[part] = {};
    at = at[part] as Record<string, unknown>;
  }
  const last = rest[rest.length - 1];
  if (value === undefined) delete at[last];
  else at[last] = value;
  return { set: { [top]: root }, unset: [] };
}

// What a secret setting holds, told without its value: a stored secret's
// name, an environment variable's name, or a value written in clear (which
// the service refuses and the form never shows).
export type SecretHolding =
  | { kind: "none" }
  | { kind: "secret"; name: string }
  | { kind: "env"; name: string }
  | { kind: "clear" };

export function secretHolding(value: unknown): SecretHolding {
  if (value === undefined || value === null || value === "") return { kind: "none" };
  if (typeof value !== "string") return { kind: "clear" };
  const t = value.trim();
  const secret = /^\$\{secret:([^{}\s]+)\}$/.exec(t);
  if (secret) return { kind: "secret", name: secret[1] };
  const env = /^\$\{([A-Z0-9_]+)\}$/.exec(t);
  if (env) return { kind: "env", name: env[1] };
  return { kind: "clear" };
}

// The text a field shows for a stored value.
export function shownText(field: SettingField, value: unknown): string {
  if (value === undefined || value === null) return "";
  switch (field.type) {
    case "json":
      return JSON.stringify(value, null, 2);
    case "list":
      return Array.isArray(value) ? value.map(String).join("\n") : String(value);
    case "secret": {
      const held = secretHolding(value);
      return held.kind === "secret" || held.kind === "env" ? held.name : "";
    }
    default:
      return typeof value === "string" ? value : JSON.stringify(value);
  }
}

// What a typed text stores, or the reason it cannot be stored. An empty
// text removes the setting.
export function parseTyped(field: SettingField, typed: string): { value: unknown } | { error: string } {
  const t = typed.trim();
  switch (field.type) {
    case "number": {
      if (t === "") return { value: undefined };
      const n = Number(t);
      return Number.isFinite(n) ? { value: n } : { error: `${field.label} must be a number` };
    }
    case "json": {
      if (t === "") return { value: undefined };
      try {
        return { value: JSON.parse(t) };
      } catch {
        return { error: `${field.label} is not valid JSON` };
      }
    }
    case "list": {
      const items = typed
        .split("\n")
        .map((s) => s.trim())
        .filter((s) => s !== "");
      return { value: items.length ? items : undefined };
    }
    case "secret": {
      if (t === "") return { value: undefined };
      if (!/^((local|vault):)?[A-Za-z0-9_.\-][A-Za-z0-9_.\-/]*(#[A-Za-z0-9_.\-]+)?$/.test(t))
        return { error: `${field.label}: give the name of a stored secret (letters, digits, . _ - /)` };
      return { value: `\${secret:${t}}` };
    }
    case "code":
      return { value: typed === "" ? undefined : typed };
    default:
      return { value: t === "" ? undefined : typed };
  }
}
