// The mock services screen's words and checks before it sends.
import { describe, expect, it } from "vitest";
import { callsPath, endpointWords, nameProblem, parseDefinition } from "./mocks";
import type { EndpointSummary } from "./types";

const endpoint = (patch: Partial<EndpointSummary>): EndpointSummary => ({
  calls: 0,
  fault: null,
  label: "GET /x",
  method: "GET",
  path: "/x",
  responses: 1,
  sequence: "last",
  ...patch,
});

describe("endpointWords", () => {
  it.each([
    ["one response", endpoint({}), "1 response"],
    ["a sequence kept at its last", endpoint({ responses: 3 }), "3 responses, then the last again"],
    ["a cycling sequence", endpoint({ responses: 2, sequence: "cycle" }), "2 responses, then from the start again"],
    ["a fault", endpoint({ fault: "timeout" }), "1 response; injects a timeout fault"],
  ])("%s", (_, e, words) => {
    expect(endpointWords(e)).toBe(words);
  });
});

describe("callsPath", () => {
  it("asks for the whole log without a filter", () => expect(callsPath("")).toBe("/api/mocks/calls?limit=500"));
  it("escapes the service name", () => expect(callsPath("a&b")).toBe("/api/mocks/calls?limit=500&service=a%26b"));
});

describe("parseDefinition", () => {
  it("reads an object", () => expect(parseDefinition('{"endpoints":[]}')).toEqual({ ok: true, value: { endpoints: [] } }));
  it.each([
    ["broken JSON", "{", /not valid JSON/],
    ["an array", "[]", /one JSON object/],
    ["null", "null", /one JSON object/],
  ])("refuses %s", (_, text, message) => {
    const parsed = parseDefinition(text);
    expect(parsed.ok).toBe(false);
    if (!parsed.ok) expect(parsed.message).toMatch(message);
  });
});

describe("nameProblem", () => {
  it.each(["erp", "a.b-c_1", "x".repeat(64), "calls2", "call", "Calls"])("accepts %s", (name) =>
    expect(nameProblem(name)).toBeNull(),
  );
  it.each(["", ".hidden", "a/b", "x".repeat(65), "ä", "calls"])("refuses %j", (name) =>
    expect(nameProblem(name)).not.toBeNull(),
  );
  it("says why the call log's name is refused", () => expect(nameProblem("calls")).toMatch(/call log/));
});
