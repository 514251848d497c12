// A form's fields from its JSON Schema (the resolved schema the runtime view
// carries) with the definition's overrides, the starting values, and the
// checks the browser makes before anything is sent. The server checks the
// record again; these only save a round trip.

export interface FieldSpec {
  name: string;
  label: string;
  widget: string;
  required: boolean;
  options: { value: string; label: string }[];
  optionsFrom?: { source: string; value: string; label?: string };
  help?: string;
  placeholder?: string;
  hidden: boolean;
  readonly: boolean;
  schema: Record<string, unknown>;
  initial: unknown;
}

type Schema = { properties?: Record<string, Record<string, unknown>>; required?: string[]; "x-order"?: string[] };
type Override = Record<string, unknown> & { field: string };

function widgetFor(schema: Record<string, unknown>): string {
  if (Array.isArray(schema.enum)) return "select";
  switch (schema.type) {
    case "integer":
    case "number":
      return "number";
    case "boolean":
      return "checkbox";
    default:
      if (schema.format === "date") return "date";
      if (schema.format === "date-time") return "datetime";
      if (schema.format === "email") return "email";
      if (schema.format === "uri") return "url";
      if (typeof schema.maxLength === "number" && schema.maxLength > 200) return "textarea";
      return "text";
  }
}

const titleCase = (name: string) => name.replace(/[_-]+/g, " ").replace(/^./, (c) => c.toUpperCase());

export function formFields(schemaValue: unknown, overrides: unknown, initial: unknown): FieldSpec[] {
  const schema = (schemaValue && typeof schemaValue === "object" ? schemaValue : {}) as Schema;
  const properties = schema.properties ?? {};
  const required = new Set(Array.isArray(schema.required) ? schema.required : []);
  const byName = new Map<string, Override>();
  if (Array.isArray(overrides)) for (const o of overrides as Override[]) if (o && typeof o.field === "string") byName.set(o.field, o);
  const initialValues = (initial && typeof initial === "object" ? initial : {}) as Record<string, unknown>;
  const order = Array.isArray(schema["x-order"]) ? schema["x-order"].filter((n) => n in properties) : [];
  const names = [...order, ...Object.keys(properties).filter((n) => !order.includes(n))];
  return names.map((name) => {
    const prop = properties[name] ?? {};
    const o = byName.get(name) ?? ({ field: name } as Override);
    const options = Array.isArray(prop.enum) ? prop.enum.map((v) => ({ value: String(v), label: String(v) })) : [];
    const start = name in initialValues ? initialValues[name] : o.default !== undefined ? o.default : prop.default;
    return {
      name,
      label: typeof o.label === "string" ? o.label : typeof prop.title === "string" ? prop.title : titleCase(name),
      widget: typeof o.widget === "string" ? o.widget : widgetFor(prop),
      required: required.has(name),
      options,
      optionsFrom: o.options_from && typeof o.options_from === "object" ? (o.options_from as FieldSpec["optionsFrom"]) : undefined,
      help: typeof o.help === "string" ? o.help : typeof prop.description === "string" ? prop.description : undefined,
      placeholder: typeof o.placeholder === "string" ? o.placeholder : undefined,
      hidden: o.hidden === true,
      readonly: o.readonly === true,
      schema: prop,
      initial: start,
    };
  });
}

// The browser's date-time field speaks local time without seconds or zone
// ("2026-03-01T06:00"), while a `date-time` value is RFC 3339 with both:
// a local text is sent as the instant it names, in UTC.
const LOCAL_DATE_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d+)?)?$/;

export function dateTimeFromLocal(text: string): string {
  if (!LOCAL_DATE_TIME.test(text)) return text;
  const ms = new Date(text).getTime();
  if (Number.isNaN(ms)) return text;
  return new Date(ms).toISOString().replace(/\.000Z$/, "Z");
}

// A stored RFC 3339 value as the date-time field shows it: local, to the
// minute (to the second when it has seconds).
export function dateTimeToLocal(value: unknown): unknown {
  if (typeof value !== "string" || LOCAL_DATE_TIME.test(value)) return value;
  const ms = Date.parse(value);
  if (Number.isNaN(ms)) return value;
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  const seconds = d.getSeconds() !== 0 ? `:${two(d.getSeconds())}` : "";
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}${seconds}`;
}

// The form's values as the action receives them: numbers as numbers, a
// date-time field's local text as RFC 3339, empty optional fields left out.
export function formInput(fields: FieldSpec[], values: Record<string, unknown>): Record<string, unknown> {
  const input: Record<string, unknown> = {};
  for (const field of fields) {
    const value = values[field.name];
    if (value === undefined || value === "") continue;
    const type = field.schema.type;
    if ((type === "integer" || type === "number") && typeof value === "string") {
      const n = Number(value);
      input[field.name] = Number.isFinite(n) ? n : value;
    } else if (field.schema.format === "date-time" && typeof value === "string") {
      input[field.name] = dateTimeFromLocal(value);
    } else {
      input[field.name] = value;
    }
  }
  return input;
}

// What is wrong with each field, by field name; empty when it may be sent.
export function formProblems(fields: FieldSpec[], values: Record<string, unknown>): Record<string, string> {
  const problems: Record<string, string> = {};
  const input = formInput(fields, values);
  for (const field of fields) {
    const value = input[field.name];
    const s = field.schema;
    if (value === undefined) {
      if (field.required) problems[field.name] = "Required.";
      continue;
    }
    if (s.type === "integer" || s.type === "number") {
      if (typeof value !== "number" || (s.type === "integer" && !Number.isInteger(value))) {
        problems[field.name] = s.type === "integer" ? "Enter a whole number." : "Enter a number.";
      } else if (typeof s.minimum === "number" && value < s.minimum) {
        problems[field.name] = `At least ${s.minimum}.`;
      } else if (typeof s.maximum === "number" && value > s.maximum) {
        problems[field.name] = `At most ${s.maximum}.`;
      }
    } else if (typeof value === "string") {
      if (typeof s.minLength === "number" && [...value].length < s.minLength) problems[field.name] = `At least ${s.minLength} characters.`;
      else if (typeof s.maxLength === "number" && [...value].length > s.maxLength) problems[field.name] = `At most ${s.maxLength} characters.`;
      else if (Array.isArray(s.enum) && !s.enum.map(String).includes(value)) problems[field.name] = "Pick one of the choices.";
    }
  }
  return problems;
}
