// The replies of the pipeline dead-letter routes as this screen reads them.

export type LetterStatus = "open" | "replayed" | "discarded" | "superseded";

export interface DeadLetter {
  id: number;
  ts: string;
  source: string;
  machine_id: string;
  frame_ts: string;
  error: string;
  node_id: string;
  pipeline: string;
  status: LetterStatus;
  attempts: number;
  last_attempt_at: string | null;
  last_result: string | null;
  replay_of: number | null;
  resolved_at: string | null;
  edited: boolean;
  value?: unknown;
  origin?: unknown;
  edited_value?: unknown;
  edited_origin?: unknown;
}

export interface AuditEntry {
  id: number;
  ts: string;
  actor: string;
  via: string;
  action: string;
  dead_letter_id: number | null;
  detail: unknown;
}

export type StatusCounts = Record<LetterStatus, number>;

export interface LetterList {
  total: number;
  count: number;
  counts: StatusCounts;
  items: DeadLetter[];
}

export interface LetterWithAudit extends DeadLetter {
  audit: AuditEntry[];
}

export interface ReplayOutcome {
  id: number;
  result: "done" | "failed" | "retry" | "pending" | "error";
  error: string | null;
  invocation_id?: number;
  target?: string;
}

export interface ReplayReply {
  ok: boolean;
  replay: ReplayOutcome;
}

export interface BulkReplayReply {
  ok: boolean;
  selected: number;
  done: number;
  results: ReplayOutcome[];
}

export interface BulkDiscardReply {
  ok: boolean;
  discarded: number;
  errors: { id: number; error: string }[];
}
