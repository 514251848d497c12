// Replies of the approvals API.

export type ApprovalStatus = "pending" | "approved" | "rejected" | "timed_out";
export type ResumeState = "none" | "queued" | "running" | "done" | "failed" | "interrupted";

export interface Approval {
  id: number;
  node: string;
  label: string;
  pipeline: string;
  source: string;
  machine_id: string;
  title: string;
  summary: string;
  amount: number | null;
  currency: string | null;
  status: ApprovalStatus;
  role: string;
  users: string[];
  created_at: string;
  expires_at: string | null;
  escalate_at: string | null;
  escalated_at: string | null;
  decided_at: string | null;
  decided_by: string | null;
  decided_role: string | null;
  comment: string | null;
  resume: ResumeState;
  resume_attempts: number;
  resume_error: string | null;
  resumed_at: string | null;
  waiting_hours: number;
  can_decide?: boolean;
  value?: unknown;
}

export interface ApprovalCounts {
  pending: number;
  approved: number;
  rejected: number;
  timed_out: number;
  needs_attention: number;
}

export interface ApprovalList {
  total: number;
  counts: ApprovalCounts;
  items: Approval[];
}

export interface DecideReply {
  ok: boolean;
  approval: Approval;
}
