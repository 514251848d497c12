// GET /api/audit: one page of audit entries, newest first.
export interface AuditEntry {
  id: number;
  ts: number;
  actor: string | null;
  actor_kind: string | null;
  role: string | null;
  action: string;
  target: string | null;
  result: "ok" | "denied" | "error" | string;
  status: number | null;
  request_id: string | null;
  method: string | null;
  path: string | null;
  ip: string | null;
  detail: Record<string, unknown> | null;
}

export interface AuditPage {
  entries: AuditEntry[];
  next_before: number | null;
}
