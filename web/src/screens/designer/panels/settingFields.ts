// The settings form of every node kind, as a table of fields: the key a
// value is stored under in the node (a dotted key reaches into an object
// setting such as `smtp.host`), how it is edited, and the words around it.
import { GENERATED_NODE_KINDS } from "../kinds.generated";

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
  // A boolean the service takes as true when it is not set.
  defaultOn?: boolean;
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
const secret = (key: string, label: string): SettingField => ({ key, label, type: "secret" });

// What any step may carry besides its own settings: who undoes its work when
// a later step fails, which failures its "error" port takes, and whether it
// is switched off.
const STEP_FIELDS: SettingField[] = [
  text("compensate", "Undo with node", { help: "Id of a node of this flow, or a flow, that undoes this step when a later one fails" }),
  select("error_on", "Error port takes", ["all", "fail"], { help: "all: every error; fail: only failures" }),
  flag("disabled", "Switched off"),
];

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

const SCHEDULE = (prefix: string): SettingField[] => [
  text(`${prefix}cron`, "Schedule (cron)", { help: "Five fields, e.g. */5 * * * * for every five minutes" }),
  text(`${prefix}timezone`, "Time zone", { help: "e.g. Europe/Berlin; UTC when empty" }),
];

// The settings of a source depend on what its `match` names: a schedule, a
// polled SFTP directory or IMAP mailbox, a webhook, or machine records.
export function sourceFields(match: unknown): SettingField[] {
  const m = typeof match === "string" ? match : "";
  const fields: SettingField[] = [
    text("match", "Records from", { required: true, help: "* for all, source:* for one source, source:machine for one machine" }),
  ];
  // A schedule's settings stand on the node; a polled directory's or
  // mailbox's in its `sftp` or `imap` object, its timing included.
  if (m.startsWith("schedule:")) fields.push(...SCHEDULE(""), json("payload", "Record each run sends"));
  if (m.startsWith("sftp:")) {
    fields.push(
      ...SFTP_CONNECTION("sftp."),
      text("sftp.dir", "Directory", { required: true }),
      text("sftp.pattern", "File name pattern"),
      select("sftp.format", "File format", ["csv", "json", "ndjson", "xml", "lines", "fixed", "raw"], { required: true }),
      json("sftp.csv", "CSV options"),
      select("sftp.after", "After reading", ["archive", "delete", "keep"]),
      text("sftp.archive_dir", "Archive directory"),
      text("sftp.error_dir", "Directory for failed files"),
      number("sftp.min_age_secs", "Minimum file age", "seconds"),
      number("sftp.max_files", "Files per run", ""),
      number("sftp.max_file_bytes", "Largest file", "bytes"),
      number("sftp.interval_secs", "Poll every", "seconds"),
      ...SCHEDULE("sftp."),
    );
  }
  if (m.startsWith("imap:")) {
    fields.push(
      text("imap.host", "IMAP host", { required: true }),
      number("imap.port", "IMAP port", ""),
      select("imap.security", "Security", ["tls", "none"]),
      text("imap.username", "User name", { required: true }),
      secret("imap.password", "Password"),
      text("imap.mailbox", "Mailbox"),
      text("imap.search", "Search"),
      flag("imap.mark_seen", "Mark read", { defaultOn: true }),
      number("imap.max_messages", "Mails per run", ""),
      number("imap.max_message_bytes", "Largest mail", "bytes"),
      select("imap.attachments", "Attachments", ["metadata", "content"]),
      number("imap.timeout_secs", "Connect timeout", "seconds"),
      number("imap.interval_secs", "Poll every", "seconds"),
      ...SCHEDULE("imap."),
    );
  }
  if (m.startsWith("webhook:")) fields.push(json("webhook", "Webhook settings", { help: "Signature, allowed addresses, client address header" }));
  fields.push(flag("disabled", "Switched off"));
  return fields;
}

// Each kind's own fields, from the service's kind list (kinds.generated.ts);
// a source's form depends on its `match` and is built above.
const OWN_FIELDS: Record<string, SettingField[]> = Object.fromEntries(
  GENERATED_NODE_KINDS.filter((k) => k.fields !== null).map((k) => [k.type, k.fields as SettingField[]]),
);

// The form of one node; a kind this dashboard does not know gets its whole
// settings as JSON.
export function fieldsFor(node: { type: string } & Record<string, unknown>): SettingField[] {
  if (node.type === "source") {
    const [match, ...rest] = sourceFields(node.match);
    return [match, LABEL, ...rest];
  }
  const own = OWN_FIELDS[node.type];
  if (!own) return [];
  if (node.type === "comment") return own;
  return [...(own.some((f) => f.key === "label") ? [] : [LABEL]), ...own, ...STEP_FIELDS];
}

// The name the canvas shows on a node in place of its id.
const LABEL = text("label", "Label", { help: "Shown on the canvas in place of the node's id" });

export function hasFieldTable(type: string): boolean {
  return type === "source" || type in OWN_FIELDS;
}
