// The add form of each run-time source kind: which fields it asks for, in
// plain words, and how the typed-in texts become the JSON body the service
// reads (numbers as numbers, lists and objects parsed, empty optional fields
// left out so that the service's defaults apply).

export type SourceKind = "http" | "inject" | "modbus" | "ethernetip" | "mqtt" | "clickhouse" | "postgres";

export type FieldType = "text" | "number" | "select" | "textarea" | "json-object" | "json-list";

export interface FieldSpec {
  name: string;
  label: string;
  type: FieldType;
  required?: boolean;
  options?: string[];
  initial?: string;
  placeholder?: string;
  help?: string;
}

export interface KindForm {
  kind: SourceKind;
  title: string;
  help: string;
  fields: FieldSpec[];
}

// A machine record the service accepts as it is: what an inject source
// sends. It names no timestamp, so each inject carries the time it was sent.
export function sampleRecord(): string {
  return JSON.stringify(
    {
      machine: { id: "press-7", name: "Press 7" },
      source: "inject",
      status: { state: "running" },
      spindle: { speed: 1200, load: 35.5 },
      axes: [{ name: "X", position: 125.5, unit: "mm" }],
      metadata: { part_count: 42 },
    },
    null,
    2,
  );
}

const ID: FieldSpec = {
  name: "id",
  label: "Id",
  type: "text",
  required: true,
  placeholder: "press-7",
  help: "letters, digits, '-', '.' and '_'; at most 64",
};
const NAME: FieldSpec = { name: "name", label: "Display name", type: "text" };
const SCHEDULE: FieldSpec = {
  name: "schedule",
  label: "Schedule (cron, UTC)",
  type: "text",
  placeholder: "*/5 * * * *",
  help: "instead of the interval",
};
const interval = (label: string, initial: string): FieldSpec => ({ name: "interval_ms", label, type: "number", initial });
const TIMEOUT: FieldSpec = { name: "timeout_ms", label: "Timeout (ms)", type: "number" };
const QUERY_FIELDS: FieldSpec[] = [
  ID,
  NAME,
  { name: "query", label: "Query (one SELECT or WITH statement)", type: "textarea", required: true, placeholder: "SELECT ts, machine, value FROM readings" },
  interval("Run every (ms)", "60000"),
  SCHEDULE,
  { name: "cursor_column", label: "Cursor column", type: "text", help: "rows after the last value seen are read next time" },
];

export const KIND_FORMS: KindForm[] = [
  {
    kind: "http",
    title: "HTTP poller",
    help: "Reads a URL again and again and turns each answer into machine records.",
    fields: [
      ID,
      NAME,
      { name: "url", label: "URL", type: "text", required: true, placeholder: "https://line-api.plant.example/readings" },
      { name: "method", label: "Method", type: "select", options: ["GET", "POST", "PUT"], initial: "GET" },
      interval("Poll every (ms)", "10000"),
      SCHEDULE,
      { name: "headers", label: "Headers (JSON object)", type: "json-object", placeholder: '{"Accept": "application/json"}' },
      { name: "body", label: "Request body", type: "textarea" },
    ],
  },
  {
    kind: "inject",
    title: "Inject (a record on demand)",
    help: "Sends the record below into the flows whenever you press Inject, or on its own interval or schedule. A record without a timestamp gets the time of each send.",
    fields: [
      ID,
      NAME,
      { name: "payload", label: "Record (JSON)", type: "json-object", required: true },
      interval("Repeat every (ms), 0 = only on demand", "0"),
      SCHEDULE,
    ],
  },
  {
    kind: "modbus",
    title: "Modbus device",
    help: "Reads registers of a Modbus TCP or serial (RTU) device.",
    fields: [
      ID,
      NAME,
      { name: "transport", label: "Connection", type: "select", options: ["tcp", "rtu"], initial: "tcp" },
      { name: "host", label: "Host (TCP)", type: "text", placeholder: "10.20.0.15" },
      { name: "port", label: "Port (TCP)", type: "number", initial: "502" },
      { name: "serial_port", label: "Serial port (RTU)", type: "text", placeholder: "/dev/ttyUSB0" },
      { name: "baud_rate", label: "Baud rate (RTU)", type: "number" },
      { name: "unit_id", label: "Unit id", type: "number", initial: "1" },
      interval("Read every (ms)", "1000"),
      TIMEOUT,
      {
        name: "registers",
        label: "Registers (JSON list)",
        type: "json-list",
        initial: JSON.stringify([{ address: 0, name: "spindle_speed", type: "uint16" }], null, 2),
      },
    ],
  },
  {
    kind: "ethernetip",
    title: "EtherNet/IP device",
    help: "Reads tags of an EtherNet/IP controller.",
    fields: [
      ID,
      NAME,
      { name: "host", label: "Host", type: "text", required: true, placeholder: "10.20.0.30" },
      { name: "port", label: "Port", type: "number", initial: "44818" },
      interval("Read every (ms)", "1000"),
      TIMEOUT,
      {
        name: "tags",
        label: "Tags (JSON list)",
        type: "json-list",
        initial: JSON.stringify([{ name: "Spindle_RPM", alias: "spindle_speed", type: "i32" }], null, 2),
      },
    ],
  },
  {
    kind: "mqtt",
    title: "MQTT subscription",
    help: "Subscribes to a topic on the service's MQTT broker (needs the mqtt section of the configuration).",
    fields: [
      ID,
      NAME,
      { name: "topic", label: "Topic", type: "text", required: true, placeholder: "plant/line1/+/telemetry" },
      { name: "data_type", label: "Data type", type: "text" },
      { name: "mode", label: "Mode", type: "select", options: ["latest", "stream"], initial: "latest" },
    ],
  },
  { kind: "clickhouse", title: "ClickHouse query", help: "Runs a query on the configured ClickHouse database.", fields: QUERY_FIELDS },
  { kind: "postgres", title: "PostgreSQL query", help: "Runs a query on the configured PostgreSQL database.", fields: QUERY_FIELDS },
];

export function formOf(kind: SourceKind): KindForm {
  return KIND_FORMS.find((f) => f.kind === kind) ?? KIND_FORMS[0];
}

// The starting texts of a kind's fields.
export function initialValues(kind: SourceKind): Record<string, string> {
  const values: Record<string, string> = {};
  for (const field of formOf(kind).fields) {
    values[field.name] = field.name === "payload" ? sampleRecord() : (field.initial ?? "");
  }
  return values;
}

// Why a JSON field's text cannot be sent, or null when it can.
export function jsonProblem(field: FieldSpec, text: string): string | null {
  if (text.trim() === "") return field.required ? `${field.label} is needed` : null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    return `${field.label} is not valid JSON (${err instanceof Error ? err.message : String(err)})`;
  }
  if (field.type === "json-list" && !Array.isArray(value)) return `${field.label} must be a list [ … ]`;
  if (field.type === "json-object" && (value === null || typeof value !== "object" || Array.isArray(value)))
    return `${field.label} must be an object { … }`;
  return null;
}

export type BuiltBody = { body: Record<string, unknown> } | { error: string };

export function buildSourceBody(kind: SourceKind, values: Record<string, string>): BuiltBody {
  const body: Record<string, unknown> = { kind };
  for (const field of formOf(kind).fields) {
    const text = values[field.name] ?? "";
    if (field.type === "json-object" || field.type === "json-list") {
      const problem = jsonProblem(field, text);
      if (problem) return { error: problem };
      if (text.trim() !== "") body[field.name] = JSON.parse(text);
      continue;
    }
    const trimmed = field.type === "textarea" ? text : text.trim();
    if (trimmed.trim() === "") {
      if (field.required) return { error: `${field.label} is needed` };
      continue;
    }
    if (field.type === "number") {
      if (!/^\d+$/.test(trimmed)) return { error: `${field.label} must be a whole number` };
      body[field.name] = Number(trimmed);
      continue;
    }
    body[field.name] = trimmed;
  }
  return { body };
}
