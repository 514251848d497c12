// The app editor's decisions: reading the text as a definition, the save's
// address, and what a refused save means for the person editing.
import { ApiError } from "../../api/client";
import type { Finding } from "./types";

export type Parsed = { ok: true; value: unknown } | { ok: false; message: string };

export function parseDefinition(text: string): Parsed {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (err) {
    return { ok: false, message: `Not valid JSON: ${err instanceof Error ? err.message : String(err)}` };
  }
}

// An app this editor has not saved yet (no revision read) goes with revision
// 0, which the service refuses as stale for an id already in use; without a
// revision the save would replace that app.
export function savePath(id: string, rev: number | null): string {
  return `/api/apps/${encodeURIComponent(id)}?if_rev=${rev ?? 0}`;
}

export type SaveRefusal =
  | { kind: "stale"; currentRev: number; message: string }
  | { kind: "invalid"; errors: Finding[]; warnings: Finding[]; message: string }
  | { kind: "other"; error: unknown };

export function readRefusal(err: unknown): SaveRefusal {
  if (err instanceof ApiError && err.body !== null && typeof err.body === "object") {
    const body = err.body as { current_rev?: unknown; errors?: unknown; warnings?: unknown };
    if (err.status === 409 && typeof body.current_rev === "number") return { kind: "stale", currentRev: body.current_rev, message: err.message };
    if (err.status === 422 && Array.isArray(body.errors))
      return { kind: "invalid", errors: body.errors as Finding[], warnings: Array.isArray(body.warnings) ? (body.warnings as Finding[]) : [], message: err.message };
  }
  return { kind: "other", error: err };
}

// The id a new app's text is saved under: its own `id` member.
export function definitionId(value: unknown): string | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const id = (value as { id?: unknown }).id;
  return typeof id === "string" && id !== "" ? id : null;
}

export const NEW_APP = `{
  "id": "my-app",
  "title": "My app",
  "roles": ["viewer"],
  "pages": [
    { "id": "home", "path": "/", "title": "Home", "components": [ { "id": "intro", "type": "text", "markdown": "Hello" } ] }
  ]
}`;
