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
      case 503:
        return `${prefix}the service cannot do this right now (${err.message}).`;
      default:
        return `${prefix}${err.message}`;
    }
  }
  if (err instanceof TypeError) return `${prefix}the service cannot be reached. Check that it is running.`;
  return `${prefix}${String(err instanceof Error ? err.message : err)}`;
}
