// Making the shared draft live, and the outcome told in words. The draft is
// deployed as it stands in the room, so everyone else who changed it since
// the last version is credited as a co-author.
import { api, ApiError } from "../../../api/client";
import { describeError } from "../../../ui/errors";
import { replyFindings, type Finding } from "../panels/findings";
import type { LinkState } from "./connection";

export interface DeployReply {
  version: number;
  warnings: { message: string; node_id?: string; edge_id?: string }[];
  co_authors: string[];
}

// A refused flow carries the findings the service gave for it.
export type DeployOutcome =
  | { ok: true; text: string; reply: DeployReply }
  | { ok: false; text: string; invalid: boolean; findings?: Finding[] };

// Why Deploy waits, or null when it may go: the room deploys the draft it
// holds, without the edits of this editor it has not taken yet.
export function deployHold(link: LinkState, pending: number): string | null {
  if (link !== "open") return "Deploy waits for the connection to the shared draft.";
  const changes = pending === 1 ? "change" : `${pending} changes`;
  if (pending > 0) return `Deploy waits until the shared draft has taken your last ${changes}.`;
  return null;
}

export async function deployDraft(message: string): Promise<DeployOutcome> {
  const note = message.trim();
  try {
    const reply = await api.post<DeployReply>("/api/collab/deploy", note ? { message: note } : {});
    return { ok: true, text: deployedText(reply), reply };
  } catch (err) {
    const invalid = err instanceof ApiError && err.status === 422;
    const body = invalid ? ((err as ApiError).body as { errors?: unknown }) : null;
    const findings = body && Array.isArray(body.errors) ? replyFindings(body as Parameters<typeof replyFindings>[0]) : undefined;
    return { ok: false, text: deployFailureText(err), invalid, ...(findings ? { findings } : {}) };
  }
}

export function deployedText(reply: DeployReply): string {
  const with_ = reply.co_authors.length ? ` together with ${reply.co_authors.join(", ")}` : "";
  const warnings = reply.warnings.length ? ` (${reply.warnings.length} warning${reply.warnings.length === 1 ? "" : "s"})` : "";
  return `Version ${reply.version} is live${with_}${warnings}.`;
}

export function deployFailureText(err: unknown): string {
  if (err instanceof ApiError) {
    const body = (err.body ?? {}) as { code?: string; version?: number; errors?: unknown[] };
    if (err.status === 409 && body.code === "no_changes") {
      return `Nothing to deploy: the shared draft is the same as the live flow (version ${body.version}).`;
    }
    if (err.status === 409 && body.code === "deploy_in_progress") {
      return "Someone else is deploying the shared draft right now; try again when that has finished.";
    }
    if (err.status === 409) return `Not deployed: ${err.message}.`;
    if (err.status === 403 && body.code === "protected_environment") return `Not deployed: ${err.message}.`;
    // A 422 lists the flow's findings, unless the draft itself could not be
    // read (`draft_unreadable`), which the service says in words.
    if (err.status === 422 && Array.isArray(body.errors)) {
      const n = body.errors.length;
      return `Not deployed: the flow has ${n} error${n === 1 ? "" : "s"}; see Problems.`;
    }
    if (err.status === 422) return `Not deployed: ${err.message}.`;
  }
  return describeError(err, "deploy the flow");
}
