// The record editor accepts exactly what the service takes as a correction:
// a JSON object.
import { describe, expect, it } from "vitest";
import { isTruncated, parseRecord } from "./record";

describe("parseRecord", () => {
  it("reads an object", () => {
    expect(parseRecord('{ "qty": 10, "lot": "A1" }')).toEqual({ ok: true, value: { qty: 10, lot: "A1" } });
  });

  it.each([
    ["empty text", "  ", /empty/],
    ["broken JSON", '{"qty": 10', /not valid JSON/],
    ["a list", "[1, 2]", /must be a JSON object/],
    ["a number", "10", /must be a JSON object/],
    ["null", "null", /must be a JSON object/],
  ])("refuses %s in words", (_, text, message) => {
    const parsed = parseRecord(text);
    expect(parsed.ok).toBe(false);
    if (!parsed.ok) expect(parsed.message).toMatch(message);
  });
});

describe("isTruncated", () => {
  it.each([
    [{ truncated: true, bytes: 2_000_000 }, true],
    [{ truncated: true }, false],
    [{ qty: 1 }, false],
    [null, false],
    [undefined, false],
  ])("%j → %s", (value, expected) => {
    expect(isTruncated(value)).toBe(expected);
  });
});
