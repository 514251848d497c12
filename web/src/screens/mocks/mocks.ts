// What the mock services screen works out before it draws or sends: the
// words for an endpoint, the call log's address, and an edited definition
// read back from its text.

import type { EndpointSummary } from "./types";

export function endpointWords(e: EndpointSummary): string {
  const answers = e.responses === 1 ? "1 response" : `${e.responses} responses, then ${e.sequence === "cycle" ? "from the start again" : "the last again"}`;
  return `${answers}${e.fault ? `; injects a ${e.fault} fault` : ""}`;
}

export function callsPath(service: string): string {
  return service ? `/api/mocks/calls?limit=500&service=${encodeURIComponent(service)}` : "/api/mocks/calls?limit=500";
}

export type ParsedDefinition = { ok: true; value: Record<string, unknown> } | { ok: false; message: string };

// The service checks the definition itself (its 422 message is shown); this
// only refuses text that could not be sent as one JSON object.
export function parseDefinition(text: string): ParsedDefinition {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    return { ok: false, message: `The definition is not valid JSON: ${err instanceof Error ? err.message : String(err)}` };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return { ok: false, message: "The definition must be one JSON object with its endpoints." };
  return { ok: true, value: value as Record<string, unknown> };
}

// /api/mocks/calls is the call log's own address and is matched before a
// service of that name, so such a service cannot be saved or deleted here.
export const CALL_LOG_NAME = "calls";

// A service name as the routes accept it: 1 to 64 letters, digits, '-',
// '_' or '.', not starting with '.'; and not the call log's name.
export function nameProblem(name: string): string | null {
  if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$/.test(name)) return "A service name is 1 to 64 letters, digits, '-', '_' or '.', and does not start with '.'.";
  if (name === CALL_LOG_NAME) {
    const why = `/api/mocks/${name} is the call log's address, so the dashboard could not edit or delete it`;
    return `A service cannot be named '${name}': ${why}.`;
  }
  return null;
}

export const NEW_SERVICE = `{
  "description": "",
  "endpoints": [
    { "method": "GET", "path": "/status", "response": { "status": 200, "body": { "ok": true } } }
  ]
}`;
