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
      default:
        return `${prefix}${err.message}`;
    }
  }
  if (err instanceof TypeError) return `${prefix}the service cannot be reached. Check that it is running.`;
  return `${prefix}${String(err instanceof Error ? err.message : err)}`;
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
