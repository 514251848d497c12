// The approvals list's filters, and the approval's state told in words.
import type { Approval, ResumeState } from "./types";

export interface ApprovalFilters {
  status: string; // "pending", "approved", "rejected", "timed_out" or "all"
  q: string;
  mine: boolean;
}

export const NO_FILTERS: ApprovalFilters = { status: "pending", q: "", mine: false };

export function approvalsQuery(filters: ApprovalFilters, offset: number, limit: number): string {
  const params = new URLSearchParams();
  params.set("status", filters.status);
  if (filters.q.trim()) params.set("q", filters.q.trim());
  if (filters.mine) params.set("mine", "true");
  params.set("limit", String(limit));
  params.set("offset", String(offset));
  return `?${params.toString()}`;
}

export const STATUS_WORDS: Record<string, string> = { pending: "waiting", approved: "approved", rejected: "rejected", timed_out: "expired" };

export const RESUME_WORDS: Record<ResumeState, string> = {
  none: "held",
  queued: "going back into the flow",
  running: "going back into the flow",
  done: "back in the flow",
  failed: "could not go back into the flow",
  interrupted: "interrupted on its way back into the flow",
};

// Whether the record is still on its way and worth watching.
export function resumeInFlight(state: ResumeState): boolean {
  return state === "queued" || state === "running";
}

export function needsAttention(a: Approval): boolean {
  return a.resume === "failed" || a.resume === "interrupted";
}

// Who decides, in the service's own terms: the role or above, or one of
// the named people.
export function whoDecides(a: Pick<Approval, "role" | "users">): string {
  const roles = ["viewer", "operator", "editor", "admin"];
  const role = roles.includes(a.role) ? a.role : "admin";
  const users = a.users.map((u) => u.trim()).filter((u) => u !== "");
  return `the ${role} role or above${users.length ? `, or ${users.join(", ")}` : ""}`;
}

export function amountText(a: Pick<Approval, "amount" | "currency">): string {
  if (a.amount === null || a.amount === undefined) return "";
  // Amounts come in millionths: all six places that matter show.
  const figure = a.amount.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 6 });
  return a.currency ? `${figure} ${a.currency}` : figure;
}

// The note a decision carries: a rejection must say why (the service
// refuses it otherwise), and the service keeps at most 2000 characters.
export function noteProblem(decision: "approve" | "reject", note: string): string | null {
  const trimmed = note.trim();
  if (decision === "reject" && trimmed === "") return "Say why the record is rejected.";
  if (trimmed.length > 2000) return "The note is longer than 2000 characters.";
  return null;
}
