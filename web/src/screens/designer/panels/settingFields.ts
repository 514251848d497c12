// The settings form of every node kind, as a table of fields: the key a
// value is stored under in the node (a dotted key reaches into an object
// setting such as `smtp.host`), how it is edited, and the words around it.
export type FieldType =
  | "text" // one line
  | "number"
  | "select" // one of `options`; "" means not set
  | "boolean"
  | "list" // texts, one per line
  | "json" // any JSON value
  | "code" // a program or template in `language`
  | "secret"; // a reference to a stored secret, never a value

export interface SettingField {
  key: string;
  label: string;
  type: FieldType;
  required?: boolean;
  options?: string[];
  language?: "JavaScript" | "DSL" | "SQL" | "XML" | "text";
  unit?: string;
  help?: string;
}

const text = (key: string, label: string, extra: Partial<SettingField> = {}): SettingField => ({ key, label, type: "text", ...extra });
const number = (key: string, label: string, unit: string, extra: Partial<SettingField> = {}): SettingField => ({
  key,
  label,
  type: "number",
  unit,
  ...extra,
});
const select = (key: string, label: string, options: string[], extra: Partial<SettingField> = {}): SettingField => ({
  key,
  label,
  type: "select",
  options,
  ...extra,
});
const flag = (key: string, label: string, extra: Partial<SettingField> = {}): SettingField => ({ key, label, type: "boolean", ...extra });
const json = (key: string, label: string, extra: Partial<SettingField> = {}): SettingField => ({ key, label, type: "json", ...extra });
const list = (key: string, label: string, extra: Partial<SettingField> = {}): SettingField => ({ key, label, type: "list", ...extra });
const code = (key: string, label: string, language: SettingField["language"], extra: Partial<SettingField> = {}): SettingField => ({
  key,
  label,
  type: "code",
  language,
  ...extra,
});
const secret = (key: string, label: string): SettingField => ({ key, label, type: "secret" });

// What any step may carry besides its own settings: who undoes its work when
// a later step fails, which failures its "error" port takes, and whether it
// is switched off.
const STEP_FIELDS: SettingField[] = [
  text("compensate", "Undo with node", { help: "Id of a node of this flow, or a flow, that undoes this step when a later one fails" }),
  select("error_on", "Error port takes", ["all", "fail"], { help: "all: every error; fail: only failures" }),
  flag("disabled", "Switched off"),
];

const SINKS = ["hub", "storage", "push", "nats", "mqtt", "clickhouse", "postgres"];
const MODES = ["live", "read_only", "sandbox_only"];

const SFTP_CONNECTION = (prefix: string): SettingField[] => [
  text(`${prefix}host`, "SFTP host", { required: true }),
  number(`${prefix}port`, "SFTP port", ""),
  text(`${prefix}username`, "User name", { required: true }),
  secret(`${prefix}password`, "Password"),
  secret(`${prefix}private_key`, "Private key"),
  secret(`${prefix}passphrase`, "Key passphrase"),
  json(`${prefix}host_key`, "Host key fingerprint", { help: 'SHA256:… as ssh-keygen prints it, or a list of them' }),
  number(`${prefix}timeout_secs`, "Timeout", "seconds"),
];

const SCHEDULE: SettingField[] = [
  text("cron", "Schedule (cron)", { help: "Five fields, e.g. */5 * * * * for every five minutes" }),
  text("timezone", "Time zone", { help: "e.g. Europe/Berlin; UTC when empty" }),
];

// The settings of a source depend on what its `match` names: a schedule, a
// polled SFTP directory or IMAP mailbox, a webhook, or machine records.
export function sourceFields(match: unknown): SettingField[] {
  const m = typeof match === "string" ? match : "";
  const fields: SettingField[] = [
    text("match", "Records from", { required: true, help: "* for all, source:* for one source, source:machine for one machine" }),
  ];
  if (m.startsWith("schedule:")) fields.push(...SCHEDULE, json("payload", "Record each run sends"));
  if (m.startsWith("sftp:")) {
    fields.push(
      ...SFTP_CONNECTION(""),
      text("dir", "Directory", { required: true }),
      text("pattern", "File name pattern"),
      select("format", "File format", ["csv", "json", "ndjson", "xml", "lines", "fixed", "raw"]),
      json("csv", "CSV options"),
      select("after", "After reading", ["archive", "delete", "keep"]),
      text("archive_dir", "Archive directory"),
      text("error_dir", "Directory for failed files"),
      number("min_age_secs", "Minimum file age", "seconds"),
      number("max_files", "Files per run", ""),
      number("max_file_bytes", "Largest file", "bytes"),
      number("interval_secs", "Poll every", "seconds"),
      ...SCHEDULE,
    );
  }
  if (m.startsWith("imap:")) {
    fields.push(
      text("host", "IMAP host", { required: true }),
      number("port", "IMAP port", ""),
      select("security", "Security", ["tls", "starttls", "none"]),
      text("username", "User name", { required: true }),
      secret("password", "Password"),
      text("mailbox", "Mailbox"),
      text("search", "Search"),
      flag("mark_seen", "Mark read"),
      number("max_messages", "Mails per run", ""),
      number("max_message_bytes", "Largest mail", "bytes"),
      json("attachments", "Attachments"),
      number("interval_secs", "Poll every", "seconds"),
      ...SCHEDULE,
    );
  }
  if (m.startsWith("webhook:")) fields.push(json("webhook", "Webhook settings", { help: "Signature, allowed addresses, client address header" }));
  fields.push(flag("disabled", "Switched off"));
  return fields;
}

const OWN_FIELDS: Record<string, SettingField[]> = {
  filter: [code("when", "Keep when", "DSL", { required: true, help: "e.g. status.state == \"running\"" })],
  branch: [json("branches", "Rules", { required: true, help: 'In order: [{"port": "hot", "when": "temp > 80"}]; the rest go to “else”' })],
  dedupe: [
    text("key", "Key", { required: true, help: "Template such as ${machine.id}-${order}" }),
    text("ttl", "Remember keys for", { help: "e.g. 7d, 12h; 7 days when empty" }),
    text("scope", "Shared key space", { help: "Nodes with the same name share their keys" }),
    select("on_missing", "When the key cannot be made", ["fail", "pass"]),
  ],
  join: [
    select("merge", "Merge results as", ["array", "object"]),
    text("pick", "Take from each branch", { help: "Dot path; the whole record when empty" }),
    text("into", "Put the result at", { help: "Dot path; the result becomes the record when empty" }),
    number("timeout_ms", "Wait at most", "ms"),
  ],
  validate: [
    text("schema", "Event type", { required: true }),
    text("path", "Check the part at", { help: "Dot path; the whole record when empty" }),
    select("on_invalid", "Invalid records", ["quarantine", "drop"]),
  ],
  approve: [
    text("title", "Title"),
    text("summary", "Summary"),
    code("when", "Hold when", "DSL", { help: "Every record when empty" }),
    select("role", "Least role that decides", ["operator", "editor", "admin"]),
    list("users", "Also decided by"),
    text("timeout", "Expires after", { help: "e.g. 2d; never when empty" }),
    text("escalate_after", "Escalate after"),
    text("key", "Key"),
    text("amount", "Amount at"),
    text("currency_path", "Currency at"),
    text("currency", "Currency", { help: "Three letters, e.g. EUR" }),
    text("label", "Name in the inbox"),
  ],
  transform: [
    select("backend", "Language", ["js", "dsl"], { help: "js: JavaScript; dsl: the transform language" }),
    code("script", "Program", "JavaScript", { required: true }),
    select("on_error", "When the program fails", ["passthrough", "drop", "fail"]),
  ],
  map: [
    text("over", "List at", { required: true, help: "Dot path of the list in the record" }),
    number("max", "At most", "records per record", { required: true }),
  ],
  lookup: [
    text("table", "Table", { required: true }),
    text("key", "Key", { required: true, help: "Template such as ${machine.id}" }),
    json("set", "Copy columns", { help: '{"record.path": "column"}' }),
    text("into", "Put the whole entry at"),
    select("on_missing", "No entry", ["fail", "pass", "default"]),
    json("default", "Default columns"),
  ],
  event: [
    text("event_type", "Event type", { required: true }),
    text("source", "Event source"),
    text("event_id", "Event id"),
    text("occurred_at", "Occurred at"),
    text("subject", "Subject"),
    text("correlation_id", "Correlation id"),
    text("data_from", "Data at"),
  ],
  http: [
    text("url", "URL", { required: true }),
    select("method", "Method", ["GET", "POST", "PUT", "PATCH", "DELETE"]),
    json("headers", "Headers"),
    code("body", "Body", "text"),
    text("openapi", "OpenAPI operation", { help: "document#operationId" }),
    select("merge", "Answer", ["merge"], { help: "merge: add the answer to the record; else it replaces the record" }),
    number("timeout_ms", "Timeout", "ms"),
    json("auth", "Authentication", { help: "Secrets only as ${secret:name}" }),
    select("mode", "Sending", MODES),
    list("sandbox_hosts", "Sandbox hosts"),
    flag("mock", "Answer from a mock"),
    text("mock_service", "Mock service"),
  ],
  soap: [
    text("url", "URL", { required: true }),
    select("version", "SOAP version", ["1.1", "1.2"]),
    text("action", "SOAP action"),
    code("body", "Body", "XML", { required: true }),
    code("header", "Header", "XML"),
    text("wsse.username", "WS-Security user"),
    secret("wsse.password", "WS-Security password"),
    select("wsse.password_type", "Password form", ["text", "digest"]),
    json("headers", "HTTP headers"),
    json("auth", "Authentication", { help: "Secrets only as ${secret:name}" }),
    select("mode", "Sending", MODES),
    list("sandbox_hosts", "Sandbox hosts"),
    number("timeout_ms", "Timeout", "ms"),
    select("merge", "Answer", ["merge"]),
    json("response", "Answer to JSON"),
    select("on_fault", "On a SOAP fault", ["fail", "emit"]),
    flag("safe", "Safe to repeat"),
    flag("mock", "Answer from a mock"),
    text("mock_service", "Mock service"),
  ],
  sql: [
    code("query", "Statement", "SQL", { required: true, help: "${path} values are bound as parameters" }),
    select("mode", "Mode", ["query", "execute"]),
    text("into", "Put the result at"),
    flag("first", "First row only"),
    flag("read_only", "Read only"),
    number("max_rows", "At most", "rows"),
    number("timeout_ms", "Timeout", "ms"),
  ],
  email: [
    text("smtp.host", "Mail server", { required: true }),
    number("smtp.port", "Port", ""),
    select("smtp.security", "Security", ["starttls", "tls", "none"]),
    text("smtp.username", "User name"),
    secret("smtp.password", "Password"),
    number("smtp.timeout_secs", "Timeout", "seconds"),
    text("from", "From", { required: true }),
    json("to", "To", { required: true, help: 'An address, or a list: ["a@x", "b@x"]' }),
    json("cc", "Cc"),
    json("bcc", "Bcc"),
    text("reply_to", "Reply to"),
    text("subject", "Subject", { required: true }),
    code("body", "Text", "text"),
    code("html", "HTML", "text"),
    json("attachments", "Attachments"),
  ],
  sftp: [
    ...SFTP_CONNECTION("sftp."),
    text("dir", "Directory", { required: true }),
    text("filename", "File name", { required: true }),
    select("format", "Format", ["json", "ndjson", "csv", "text"]),
    text("records", "Records at"),
    text("content", "Content at"),
    json("csv", "CSV options"),
    select("on_exists", "When the file exists", ["fail", "overwrite"]),
  ],
  ledger: [
    text("ledger", "Ledger", { required: true }),
    text("side", "Side", { required: true }),
    text("key", "Key", { required: true }),
    text("amount", "Amount at"),
    text("day", "Business day"),
    text("timezone", "Time zone"),
    text("reference", "Reference"),
    number("retention_days", "Keep rows for", "days"),
    select("on_missing", "When a value is missing", ["fail", "pass"]),
  ],
  reconcile: [
    text("name", "Report name", { required: true }),
    json("left", "Reference side", { required: true, help: '{"ledger": "…", "side": "…"} or {"from": "…", "key": "…"}' }),
    json("right", "Other side", { required: true }),
    number("tolerance", "Tolerance", "amount units"),
    text("day", "Business day"),
    text("timezone", "Time zone"),
    flag("ignore_case", "Ignore letter case in keys"),
    number("max_exceptions", "List at most", "differences"),
    select("emit", "Send reports", ["always", "exceptions"]),
    flag("alert", "Alert on differences"),
  ],
  printer: [
    text("printer", "Printer"),
    text("line", "Line"),
    text("jobs_from", "Jobs at"),
    text("message", "Message"),
    json("fields", "Fields"),
    text("fields_from", "More fields at"),
    text("counter", "Counter"),
    number("timeout_ms", "Timeout", "ms"),
    text("order", "Order"),
    text("batch", "Batch"),
    text("lot", "Lot"),
    text("product", "Product"),
    text("code", "Code to verify"),
    list("mask", "Hidden in the job log"),
  ],
  verify: [
    text("code", "Scanned code", { required: true }),
    text("printer", "Printer"),
    text("line", "Line"),
    text("scanner", "Scanner"),
    select("fail_on", "Fail on", ["never", "mismatch", "unmatched"]),
  ],
  sink: [
    select("sink", "Send to", SINKS, { required: true }),
    select("on_error", "Records that do not fit", ["drop", "fail"], { help: "Kept as dead letters when not set" }),
  ],
  link_in: [],
  link_out: [list("links", "Send to link-in nodes")],
  subflow: [text("calls", "Flow to run", { required: true })],
  subflow_in: [],
  subflow_out: [],
  comment: [code("text", "Note", "text")],
};

// The form of one node; a kind this dashboard does not know gets its whole
// settings as JSON.
export function fieldsFor(node: { type: string } & Record<string, unknown>): SettingField[] {
  if (node.type === "source") return sourceFields(node.match);
  const own = OWN_FIELDS[node.type];
  if (!own) return [];
  if (node.type === "comment") return own;
  return [...own, ...STEP_FIELDS];
}

export function hasFieldTable(type: string): boolean {
  return type === "source" || type in OWN_FIELDS;
}
