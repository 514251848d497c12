// The promotions screen's decisions: the send form as the route's body, the
// target's answer in words, and the checks before a decision is sent.
import type { PromotionStatus, SendBody, SendForm } from "./types";

export type Built = { ok: true; body: SendBody } | { ok: false; message: string };

export function sendBody(form: SendForm): Built {
  if (!form.target) return { ok: false, message: "Choose the target to send to." };
  const body: SendBody = { target: form.target, include_lookup_data: form.includeLookupData };
  const version = form.version.trim();
  if (version) {
    if (!/^\d+$/.test(version)) return { ok: false, message: "The version is a version number from the history (digits only); leave it empty to send the live one." };
    body.version = Number(version);
  }
  const message = form.message.trim();
  if (message) body.message = message;
  return { ok: true, body };
}

// What the target answered, as the sender reads it.
export function remoteWords(remote: unknown): string {
  if (remote !== null && typeof remote === "object" && !Array.isArray(remote)) {
    const r = remote as { id?: unknown; status?: unknown; missing_vars?: unknown; error?: unknown };
    if (typeof r.id === "number" && typeof r.status === "string") {
      const missing = Array.isArray(r.missing_vars) && r.missing_vars.length ? `; it lacks the variables ${r.missing_vars.join(", ")}` : "";
      return `The target holds it as promotion #${r.id}, ${r.status}${missing}.`;
    }
    if (typeof r.error === "string") return `The target answered: ${r.error}`;
  }
  return `The target answered: ${typeof remote === "string" ? remote : JSON.stringify(remote)}`;
}

export function rejectProblem(reason: string): string | null {
  return reason.trim() ? null : "Give the reason for the rejection: the sender reads it.";
}

export const STATUS_WORDS: Record<PromotionStatus, string> = {
  pending: "waiting for a decision",
  approved: "approved and deployed",
  rejected: "rejected",
  failed: "failed",
};

export function inboxPath(status: string): string {
  return status ? `/api/promotions?limit=500&status=${encodeURIComponent(status)}` : "/api/promotions?limit=500";
}
