// The record editor's text: read back as the JSON object the service
// accepts as a correction, or a message saying what is wrong and where.

export type ParsedRecord = { ok: true; value: Record<string, unknown> } | { ok: false; message: string };

export function parseRecord(text: string): ParsedRecord {
  if (!text.trim()) return { ok: false, message: "The record is empty: write a JSON object such as {\"qty\": 10}." };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    return { ok: false, message: `This is not valid JSON: ${err instanceof Error ? err.message : String(err)}` };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value))
    return { ok: false, message: "The record must be a JSON object ({ … }), not a list or a single value." };
  return { ok: true, value: value as Record<string, unknown> };
}

export function recordText(value: unknown): string {
  return value === undefined ? "" : JSON.stringify(value, null, 2);
}

// A record the service kept only in part: it shows a marker instead.
export function isTruncated(value: unknown): boolean {
  return value !== null && typeof value === "object" && !Array.isArray(value) && "truncated" in value && "bytes" in value;
}
