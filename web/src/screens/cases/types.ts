// Replies of the cases and reconcile APIs.

export type CaseStatus = "open" | "investigating" | "resolved" | "ignored";
export type CaseKind = "missing_left" | "missing_right" | "amount_mismatch";
export type Resolution = "matched" | "corrected" | "written_off";

export interface CaseSide {
  label: string;
  ledger: string;
  side: string;
}

export interface ReconCase {
  id: number;
  ledger: string;
  day: string;
  kind: CaseKind;
  key: string;
  status: CaseStatus;
  resolution: Resolution | null;
  assignee: string | null;
  left_amount: number | null;
  right_amount: number | null;
  difference: number | null;
  amount: number;
  report_id: number | null;
  last_report_id: number | null;
  dead_letter_id: number | null;
  trace_id: string | null;
  sides: CaseSide[];
  reference: string | null;
  seen: number;
  created_at: string;
  updated_at: string;
  resolved_at: string | null;
  resolved_by: string | null;
  age_days: number;
  comments: number;
}

export type StatusCounts = Record<CaseStatus, number>;

export interface CaseList {
  count: number;
  total: number;
  counts: StatusCounts;
  items: ReconCase[];
}

export interface LedgerEntry {
  amount: number | null;
  day: string;
  first_seen: string;
  last_seen: string;
  key: string;
  ledger: string;
  side: string;
  reference: string | null;
  seen: number;
}

export interface SideRows extends CaseSide {
  entries: LedgerEntry[];
}

export interface CaseEvent {
  id: number;
  action: string;
  actor: string;
  at: string;
  detail: unknown;
}

export interface CaseComment {
  id: number;
  actor: string;
  at: string;
  body: string;
}

export interface LetterSummary {
  id: number;
  error: string;
  node_id: string;
  source: string;
  status: string;
  ts: string;
}

export interface CaseDetail {
  case: ReconCase;
  comments: CaseComment[];
  events: CaseEvent[];
  ledger_rows: SideRows[];
  dead_letter: (LetterSummary & Record<string, unknown>) | null;
  suggested_dead_letters: LetterSummary[];
  trace: { invocation_id: string; url: string } | null;
}

export interface CaseReply {
  ok: boolean;
  case: ReconCase;
}

export interface BulkReply {
  ok: boolean;
  matched: number;
  updated: number;
  failed: { id: number; error: string | null }[];
}

export interface SideSummary {
  count: number;
  label: string;
  total: number | null;
}

export interface ReportSummary {
  id: number;
  name: string;
  day: string;
  created_at: string;
  ok: boolean;
  matched: number;
  missing_left: number;
  missing_right: number;
  amount_mismatch: number;
  exceptions: number;
  left: SideSummary;
  right: SideSummary;
}

export interface ReportException {
  kind: CaseKind;
  key: string;
  left_amount: number | null;
  right_amount: number | null;
  difference: number | null;
}

export interface Report extends Omit<ReportSummary, "exceptions"> {
  exceptions: ReportException[];
  tolerance: number | null;
  truncated: boolean;
}

export interface ReportList {
  count: number;
  total: number;
  items: ReportSummary[];
}

export interface TallyRow {
  ledger: string;
  side: string;
  day: string;
  count: number;
  total: number | null;
}

export interface TallyList {
  count: number;
  items: TallyRow[];
}
