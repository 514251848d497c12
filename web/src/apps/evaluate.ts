// The browser's copy of the app template and condition rules. Templates are
// dotted paths with [n] indexes and an optional |fallback, nothing else;
// conditions add !, ==, !=, && and || and nothing else. The server keeps the
// same rules for sources and actions; template_cases.json holds the cases
// both copies must agree on.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Context = Record<string, unknown>;

type Step = string | number;
type Part = { literal: string } | { path: Step[]; fallback: string | null };

const NAME = /^[A-Za-z_][A-Za-z0-9_-]*$/;
const INDEX = /^\+?[0-9]+$/;
const MAX_INDEX = 18446744073709551615n;

// The parts of a template, or null when it does not parse (the text is then
// kept as it stands, as the server does).
export function parseTemplate(text: string): Part[] | null {
  const parts: Part[] = [];
  let rest = 0;
  for (;;) {
    const open = text.indexOf("${", rest);
    if (open < 0) {
      if (rest < text.length) parts.push({ literal: text.slice(rest) });
      return parts;
    }
    if (open > rest) parts.push({ literal: text.slice(rest, open) });
    const close = text.indexOf("}", open + 2);
    if (close < 0) return null;
    const inner = text.slice(open + 2, close);
    const bar = inner.indexOf("|");
    const pathText = (bar < 0 ? inner : inner.slice(0, bar)).trim();
    const path = parsePath(pathText);
    if (path === null) return null;
    parts.push({ path, fallback: bar < 0 ? null : inner.slice(bar + 1) });
    rest = close + 1;
  }
}

function parsePath(text: string): Step[] | null {
  if (text === "") return null;
  const steps: Step[] = [];
  for (const piece of text.split(".")) {
    const bracket = piece.indexOf("[");
    const name = bracket < 0 ? piece : piece.slice(0, bracket);
    if (!NAME.test(name)) return null;
    steps.push(name);
    let at = bracket;
    while (at >= 0 && at < piece.length) {
      if (piece[at] !== "[") return null;
      const end = piece.indexOf("]", at);
      if (end < 0) return null;
      const content = piece.slice(at + 1, end);
      if (!INDEX.test(content)) return null;
      // Any unsigned 64-bit index is a path, as on the server; past the end
      // of every list it finds nothing.
      if (BigInt(content.replace(/^\+/, "")) > MAX_INDEX) return null;
      steps.push(Number(content));
      at = end + 1;
    }
  }
  return steps;
}

const MISSING = Symbol("missing");

function walk(context: unknown, path: Step[]): unknown {
  let value: unknown = context;
  for (const step of path) {
    if (typeof step === "string") {
      if (value === null || typeof value !== "object" || Array.isArray(value) || !Object.hasOwn(value, step)) return MISSING;
      value = (value as Record<string, unknown>)[step];
    } else {
      if (!Array.isArray(value) || step >= value.length) return MISSING;
      value = value[step];
    }
  }
  return value === undefined ? MISSING : value;
}

const isBlank = (value: unknown) => value === MISSING || value === null || value === "";

// A value as page text: texts as they are, true/false and numbers in their
// JSON form, lists and objects as compact JSON, nothing for null.
export function asText(value: unknown): string {
  if (value === MISSING || value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

// One template text. A text that is exactly one expression keeps the type of
// its value; a missing, null or empty value gives the fallback or "" (where
// the server gives null).
export function evalText(text: string, context: Context): unknown {
  if (!text.includes("${")) return text;
  const parts = parseTemplate(text);
  if (parts === null) return text;
  if (parts.length === 1 && "path" in parts[0]) {
    const value = walk(context, parts[0].path);
    return isBlank(value) ? (parts[0].fallback ?? "") : value;
  }
  return parts
    .map((part) => {
      if ("literal" in part) return part.literal;
      const value = walk(context, part.path);
      return isBlank(value) ? (part.fallback ?? "") : asText(value);
    })
    .join("");
}

// Every text inside a value evaluated; member names are never templates.
export function evalValue(value: unknown, context: Context): unknown {
  if (typeof value === "string") return evalText(value, context);
  if (Array.isArray(value)) return value.map((item) => evalValue(item, context));
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, evalValue(item, context)]));
  }
  return value;
}

// A template rendered as text for the page (never as HTML).
export const fillText = (text: string | undefined, context: Context): string => (text === undefined ? "" : asText(evalText(text, context)));

const FALSY_WORDS = new Set(["false", "0", "null", "undefined", "no", "off"]);

export function truthy(value: unknown): boolean {
  if (value === MISSING || value === null || value === undefined || value === false || value === 0 || value === "") return false;
  if (Array.isArray(value)) return value.length > 0;
  if (typeof value === "string") return !FALSY_WORDS.has(value.trim().toLowerCase());
  return true;
}

// Where the two-character operator first stands outside ${...} spans; an
// unclosed "${" ends the search.
export function findOutside(text: string, op: string): number | null {
  let at = 0;
  while (at < text.length) {
    if (text.startsWith("${", at)) {
      const close = text.indexOf("}", at + 2);
      if (close < 0) return null;
      at = close + 1;
      continue;
    }
    if (text.startsWith(op, at)) return at;
    at += 1;
  }
  return null;
}

export function splitOutside(text: string, op: string): string[] {
  const pieces: string[] = [];
  let rest = text;
  for (let at = findOutside(rest, op); at !== null; at = findOutside(rest, op)) {
    pieces.push(rest.slice(0, at));
    rest = rest.slice(at + op.length);
  }
  pieces.push(rest);
  return pieces;
}

export function isCondition(text: string): boolean {
  return text.trimStart().startsWith("!") || ["&&", "||", "==", "!="].some((op) => findOutside(text, op) !== null);
}

// A term without its negation: the one leading "!" that is not "!=".
function dropNegation(term: string): { negated: boolean; body: string } {
  const trimmed = term.trim();
  if (trimmed.startsWith("!") && !trimmed.startsWith("!=")) return { negated: true, body: trimmed.slice(1).trim() };
  return { negated: false, body: trimmed };
}

function comparison(body: string): { op: "==" | "!="; left: string; right: string } | null {
  for (const op of ["==", "!="] as const) {
    const at = findOutside(body, op);
    if (at !== null) return { op, left: body.slice(0, at).trim(), right: body.slice(at + 2).trim() };
  }
  return null;
}

// The first fault of a malformed condition, or null when it reads.
export function conditionFault(text: string): string | null {
  for (const alternative of splitOutside(text, "||")) {
    for (const term of splitOutside(alternative, "&&")) {
      const { body } = dropNegation(term);
      if (body === "") return "condition has an empty part (check `&&`, `||` and `!`)";
      const compared = comparison(body);
      if (!compared) continue;
      const nested = findOutside(compared.right, "==") !== null || findOutside(compared.right, "!=") !== null;
      if (compared.left === "" || compared.right === "" || nested) {
        return `\`${compared.op}\` needs one value on each side, e.g. \`\${params.view} == sales\``;
      }
    }
  }
  return null;
}

function side(text: string, context: Context): string {
  let t = text.trim();
  if (t.length >= 2 && (t[0] === "'" || t[0] === '"') && t[t.length - 1] === t[0]) t = t.slice(1, -1);
  return asText(evalText(t, context));
}

function term(text: string, context: Context): boolean {
  const { negated, body } = dropNegation(text);
  const compared = comparison(body);
  let result: boolean;
  if (compared) {
    const same = side(compared.left, context) === side(compared.right, context);
    result = compared.op === "==" ? same : !same;
  } else {
    result = truthy(evalText(body, context));
  }
  return negated ? !result : result;
}

// Whether an element with this condition is shown: an absent or empty one
// shows, a malformed one hides.
export function shown(condition: unknown, context: Context): boolean {
  if (typeof condition !== "string" || condition.trim() === "") return true;
  if (!isCondition(condition)) return truthy(evalText(condition, context));
  if (conditionFault(condition) !== null) return false;
  return splitOutside(condition, "||").some((alternative) => splitOutside(alternative, "&&").every((t) => term(t, context)));
}

// `now` as the browser's context carries it: the current minute in UTC.
export function minuteNow(at: Date = new Date()): string {
  const minute = new Date(at.getTime());
  minute.setUTCSeconds(0, 0);
  return minute.toISOString();
}
