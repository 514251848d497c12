// The cases queue's filters, the changes a person asks for and the checks
// the service makes on them, told before anything is sent.
import type { CaseKind, CaseStatus, ReconCase, Resolution } from "./types";

export interface CaseFilters {
  status: string; // a case status, "active" (open or investigating) or "all"
  ledger: string;
  kind: string; // "" for every kind
  assignee: string;
  q: string;
  from: string;
  to: string;
  minAmount: string;
}

export const NO_FILTERS: CaseFilters = { status: "active", ledger: "", kind: "", assignee: "", q: "", from: "", to: "", minAmount: "" };

// The filters as the service's query names them; empty ones are left out.
export function filterValues(f: CaseFilters): Record<string, string> {
  const out: Record<string, string> = { status: f.status };
  const texts: [string, string][] = [
    ["ledger", f.ledger],
    ["kind", f.kind],
    ["assignee", f.assignee],
    ["q", f.q],
    ["from", f.from],
    ["to", f.to],
    ["min_amount", f.minAmount],
  ];
  for (const [name, value] of texts) if (value.trim()) out[name] = value.trim();
  return out;
}

export function casesQuery(f: CaseFilters, offset?: number, limit?: number): string {
  const params = new URLSearchParams(filterValues(f));
  if (limit !== undefined) params.set("limit", String(limit));
  if (offset !== undefined) params.set("offset", String(offset));
  return `?${params.toString()}`;
}

// The filter in the body of a bulk change: the amount goes as a number.
export function bulkFilter(f: CaseFilters): Record<string, string | number> {
  const values: Record<string, string | number> = filterValues(f);
  if (typeof values.min_amount === "string") values.min_amount = Number(values.min_amount);
  return values;
}

export function filterProblem(f: CaseFilters): string | null {
  const day = /^\d{4}-\d{2}-\d{2}$/;
  if (f.from.trim() && !day.test(f.from.trim())) return "The first day is not a date (YYYY-MM-DD).";
  if (f.to.trim() && !day.test(f.to.trim())) return "The last day is not a date (YYYY-MM-DD).";
  const amount = f.minAmount.trim();
  if (amount && !(Number.isFinite(Number(amount)) && Number(amount) >= 0)) return "The smallest amount must be a number of zero or more.";
  return null;
}

export const KIND_WORDS: Record<CaseKind, string> = {
  missing_left: "missing on the first side",
  missing_right: "missing on the second side",
  amount_mismatch: "amounts differ",
};

// The kind told with the ledger's own side names where the case has them.
export function kindText(c: Pick<ReconCase, "kind" | "sides">): string {
  const [left, right] = c.sides;
  if (c.kind === "missing_left" && left) return `missing in ${left.label}`;
  if (c.kind === "missing_right" && right) return `missing in ${right.label}`;
  return KIND_WORDS[c.kind] ?? c.kind;
}

export const STATUS_WORDS: Record<CaseStatus, string> = { open: "open", investigating: "being investigated", resolved: "resolved", ignored: "ignored" };
export const RESOLUTION_WORDS: Record<Resolution, string> = { matched: "matched", corrected: "corrected", written_off: "written off" };

// Amounts come in millionths (a tolerance of 0.001 is common): all six
// places that matter show.
export function money(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  return value.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 6 });
}

// A change of status as the person filled it in.
export interface StatusForm {
  status: CaseStatus;
  resolution: Resolution | "";
  comment: string;
  reference: string;
}

export const MAX_NOTE = 2000;

// What the service would refuse, in the person's words; null when it may go.
export function statusProblem(form: StatusForm): string | null {
  const comment = form.comment.trim();
  if (comment.length > MAX_NOTE || form.reference.trim().length > MAX_NOTE) return `A note is longer than ${MAX_NOTE} characters.`;
  if (form.status === "resolved" && form.resolution === "") return "Say how it was resolved: matched, corrected or written off.";
  if (form.status === "resolved" && form.resolution === "written_off" && !comment) return "Say why it is written off.";
  if (form.status === "ignored" && !comment) return "Say why the case is ignored.";
  if (form.reference.trim() && !(form.status === "resolved" && form.resolution === "corrected")) return "A reference goes only with a correction.";
  return null;
}

// The body of the status call: a resolution only with "resolved", empty
// texts left out.
export function statusBody(form: StatusForm): Record<string, string> {
  const body: Record<string, string> = { status: form.status };
  if (form.status === "resolved" && form.resolution) body.resolution = form.resolution;
  if (form.comment.trim()) body.comment = form.comment.trim();
  if (form.reference.trim()) body.reference = form.reference.trim();
  return body;
}

// The statuses a case may move to from where it is: investigating only
// from open, and a closed case is reopened first.
export function nextStatuses(current: CaseStatus): CaseStatus[] {
  if (current === "open") return ["investigating", "resolved", "ignored"];
  if (current === "investigating") return ["resolved", "ignored", "open"];
  return ["open"];
}

// The most cases one bulk change takes when it names a filter.
export const BULK_LIMIT = 500;

// The question asked before a change to every case the filter matches. The
// service refuses a change of more cases than one takes, and changes none.
export function bulkQuestion(total: number): string {
  if (total > BULK_LIMIT)
    return `The filters match ${total} cases, more than the ${BULK_LIMIT} one change takes: the service refuses it and changes none. Narrow the filters first.`;
  const cases = total === 1 ? "1 case" : `${total} cases`;
  return `This changes ${cases}, every one the filters match.`;
}

export function bulkOutcome(reply: { matched: number; updated: number; failed: { id: number; error: string | null }[] }): string {
  const head = `${reply.updated} of ${reply.matched} changed`;
  if (reply.failed.length === 0) return `${head}.`;
  const reasons = reply.failed.slice(0, 5).map((f) => `#${f.id}: ${f.error ?? "refused"}`);
  return `${head}; not changed: ${reasons.join("; ")}${reply.failed.length > 5 ? ` and ${reply.failed.length - 5} more` : ""}.`;
}

function word(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// One line of a case's history, in words; comments are shown with their
// text beside, so the event only says one was added.
export function eventText(action: string, detail: unknown): string {
  const d = (detail !== null && typeof detail === "object" ? detail : {}) as Record<string, unknown>;
  switch (action) {
    case "created":
      return "opened by a reconciliation run";
    case "reopened":
      return "opened again: a later run still found it";
    case "auto_cleared":
      return "closed: a later run no longer found it";
    case "comment":
      return "added a comment";
    case "assigned":
      return `assigned to ${word(d.to) ?? "someone"}${word(d.from) ? ` (was ${d.from})` : ""}`;
    case "unassigned":
      return `unassigned${word(d.from) ? ` (was ${d.from})` : ""}`;
    case "status": {
      const to = word(d.to) as CaseStatus | null;
      const how = word(d.resolution) as Resolution | null;
      let text = `moved from ${STATUS_WORDS[d.from as CaseStatus] ?? d.from} to ${to ? (STATUS_WORDS[to] ?? to) : "?"}`;
      if (how) text += `, ${RESOLUTION_WORDS[how] ?? how}`;
      if (word(d.reference)) text += ` (reference ${d.reference})`;
      if (word(d.comment)) text += `: “${d.comment}”`;
      return text;
    }
    case "linked":
      return "changed the linked dead letter or trace";
    default:
      return action;
  }
}

export interface ReportFilters {
  name: string;
  day: string;
  only: "all" | "ok" | "failed";
}

export function reportsQuery(f: ReportFilters, offset: number, limit: number): string {
  const params = new URLSearchParams();
  if (f.name.trim()) params.set("name", f.name.trim());
  if (f.day.trim()) params.set("day", f.day.trim());
  if (f.only !== "all") params.set("ok", f.only === "ok" ? "true" : "false");
  params.set("limit", String(limit));
  params.set("offset", String(offset));
  return `?${params.toString()}`;
}
