// A failed call told in words a plant engineer can act on.
import { ApiError } from "../api/client";

export function describeError(err: unknown, doing = ""): string {
  const prefix = doing ? `Could not ${doing}: ` : "";
  if (err instanceof ApiError) {
    switch (err.status) {
      case 401:
        return "Your sign-in has ended; sign in again.";
      case 403:
        return `${prefix}your role does not allow this (${err.message}).`;
      case 404:
        return `${prefix}it was not found (${err.message}).`;
      case 429:
        return `${prefix}the service is busy; try again in a moment.`;
      case 503: {
        const standby = standbyWords(err.body);
        return standby ? `${prefix}${standby}` : `${prefix}the service cannot do this right now (${err.message}).`;
      }
      default: {
        // A refused flow (a test run, a deploy) says why in a list of findings
        // and has no `error` text; the message would be the raw body.
        const findings = isRecord(err.body) && !("error" in err.body) ? findingsText(err.body) : null;
        return `${prefix}${findings ?? err.message}`;
      }
    }
  }
  if (err instanceof TypeError) return `${prefix}the service cannot be reached. Check that it is running.`;
  return `${prefix}${String(err instanceof Error ? err.message : err)}`;
}

// The messages of a reply's `errors` list, each with the node it is about;
// null when the list holds no message.
export function findingsText(body: unknown): string | null {
  if (!isRecord(body) || !Array.isArray(body.errors)) return null;
  const lines = body.errors.filter(isRecord).flatMap((e) => {
    if (typeof e.message !== "string" || e.message === "") return [];
    return [typeof e.node_id === "string" && e.node_id !== "" ? `node ${e.node_id}: ${e.message}` : e.message];
  });
  return lines.length ? lines.join("; ") : null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A node of a high-availability pair that is not the active one reads but
// refuses changes, naming the node it believes is active.
function standbyWords(body: unknown): string | null {
  if (body === null || typeof body !== "object") return null;
  const { error, role, leader } = body as { error?: unknown; role?: unknown; leader?: unknown };
  if (error !== "standby") return null;
  if (role === "promoting") return "this node is taking over as the active node and takes changes in a moment; try again shortly.";
  const active = typeof leader === "string" && leader !== "" ? `the active node, ${leader}` : "the active node (which one is not known right now)";
  return `this node is the standby and only shows data; make the change on ${active}.`;
}
