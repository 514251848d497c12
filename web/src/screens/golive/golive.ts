// What the go-live screen decides before and after a call: who may act on a
// request, what a form still lacks, how a node posts, and a refusal told in
// words (above all the two-person rule).
import { ApiError } from "../../api/client";
import type { MeReply, Role } from "../../api/types";
import { describeError } from "../../ui/errors";
import type { Approver, GoLiveRequest, PostingNode } from "./types";

const RANK: Record<Role, number> = { viewer: 0, operator: 1, editor: 2, admin: 3 };

// The role that approves: the service reads a blank, unknown or viewer role
// as admin.
export function approverRole(a: Pick<Approver, "role">): Role {
  const role = a.role.trim().toLowerCase() as Role;
  return role in RANK && role !== "viewer" ? role : "admin";
}

export function whoApproves(a: Pick<Approver, "role" | "users">): string {
  const users = a.users.map((u) => u.trim()).filter((u) => u !== "");
  return `the ${approverRole(a)} role or above${users.length ? `, or ${users.join(", ")}` : ""}`;
}

// Whether the caller is a designated approver (the service still applies
// the two-person rule). Deciding also needs the operator role at the door.
export function isApprover(me: MeReply | null, a: Pick<Approver, "role" | "users">): boolean {
  if (me === null) return true;
  if (RANK[me.role] < RANK.operator) return false;
  if (RANK[me.role] >= RANK[approverRole(a)]) return true;
  const name = me.name.toLowerCase();
  return a.users.some((u) => u.trim().toLowerCase() === name);
}

// The caller filed this request under the same name.
export function filedByMe(me: MeReply | null, r: Pick<GoLiveRequest, "requested_by" | "requested_kind">): boolean {
  return me !== null && me.kind === r.requested_kind && me.name === r.requested_by;
}

// The requester withdraws their own request; an admin anyone's.
export function mayCancel(me: MeReply | null, r: Pick<GoLiveRequest, "requested_by" | "requested_kind">): boolean {
  if (me === null) return true;
  if (RANK[me.role] < RANK.editor) return false;
  return me.role === "admin" || filedByMe(me, r);
}

const MAX_TEXT = 2000;

export function fileProblem(name: string, value: string, reason: string): string | null {
  if (name.trim() === "") return "Name the variable to switch.";
  if (value.trim() === "") return "Give the value it should take (live).";
  if (reason.trim() === "") return "Say what was checked before going live (a ticket, a test).";
  if (reason.trim().length > MAX_TEXT) return `The reason is longer than ${MAX_TEXT} characters.`;
  return null;
}

export function decisionProblem(decision: "approve" | "reject", comment: string): string | null {
  const trimmed = comment.trim();
  if (decision === "reject" && trimmed === "") return "Say why the go-live is rejected.";
  if (trimmed.length > MAX_TEXT) return `The comment is longer than ${MAX_TEXT} characters.`;
  return null;
}

// A refused go-live call in words; the service's codes say which rule.
export function goLiveError(err: unknown, doing: string, approver: Pick<Approver, "role" | "users"> | null): string {
  const code = err instanceof ApiError && err.body && typeof err.body === "object" ? (err.body as { code?: unknown }).code : undefined;
  const who = approver ? whoApproves(approver) : "a designated approver";
  switch (code) {
    case "second_approver_required":
      return `Could not ${doing}: a go-live needs two people. Whoever asked for it cannot approve it, not even with an API token they made. Ask another approver (${who}).`;
    case "not_an_approver":
      return `Could not ${doing}: ${err instanceof ApiError ? err.message : ""}. A go-live is approved by ${who}.`;
    case "not_protected":
      return `Could not ${doing}: this environment is not protected, so no sign-off is needed. Change the variable on the variables screen.`;
    case "request_pending":
    case "no_posting_node":
    case "not_live":
    case "config_owned":
    case "conflict":
    case "invalid":
      return `Could not ${doing}: ${(err as ApiError).message}`;
    default:
      return describeError(err, doing);
  }
}

export const STATUS_WORDS: Record<string, string> = {
  pending: "waiting for a second person",
  approved: "approved",
  rejected: "rejected",
  cancelled: "withdrawn",
  expired: "expired",
};

const MODE_WORDS: Record<string, string> = {
  live: "posts for real",
  read_only: "reads only, posts nothing",
  sandbox_only: "posts to the sandbox",
  unset: "no mode set (posts for real)",
  other: "an unknown mode",
};

const SOURCE_WORDS: Record<string, string> = { default: "no mode set", fixed: "fixed in the flow", var: "from a variable", env: "from the environment" };

// How a node posts, in words.
export function postingWords(n: Pick<PostingNode, "effective" | "source">): string {
  const mode = MODE_WORDS[n.effective] ?? n.effective;
  const source = SOURCE_WORDS[n.source] ?? n.source;
  return `${mode} (${source})`;
}

// What a posting node's sign-off looks like.
export function signOffWords(n: PostingNode): string {
  if (!n.gated) return n.live ? "no sign-off needed here" : "";
  if (n.unapproved_live) return "posting live WITHOUT an approved go-live";
  if (n.signed_off) return `signed off by ${n.signed_off.decided_by ?? "?"} (request #${n.signed_off.id})`;
  if (n.pending) return `go-live #${n.pending.id} waiting for approval`;
  return "needs a go-live sign-off to post live";
}

// The go-live screen, pre-filled for a variable and a value.
export function goLiveLink(name: string, value: string | null): string {
  const params = new URLSearchParams({ var: name });
  if (value !== null && value !== "") params.set("value", value);
  return `/golive?${params.toString()}`;
}

// The request an open detail shows: the polled list's copy while the list
// holds it, since the list is what follows decisions made elsewhere; but a
// decision never goes back to pending, so a list polled before this
// detail's own decision does not undo it on screen.
export function listedRequest(open: GoLiveRequest, items: GoLiveRequest[] | undefined): GoLiveRequest {
  const listed = items?.find((r) => r.id === open.id);
  if (!listed || (listed.status === "pending" && open.status !== "pending")) return open;
  return listed;
}
