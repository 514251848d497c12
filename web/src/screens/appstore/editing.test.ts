// How the app editor reads its text and a refused save.
import { describe, expect, it } from "vitest";
import { ApiError } from "../../api/client";
import { definitionId, parseDefinition, readRefusal, savePath } from "./editing";

describe("savePath", () => {
  it.each([
    ["a new app, which must not take an id in use", "crm", null, "/api/apps/crm?if_rev=0"],
    ["with the revision read", "crm", 4, "/api/apps/crm?if_rev=4"],
    ["an id that needs escaping", "a/b", 1, "/api/apps/a%2Fb?if_rev=1"],
  ])("%s", (_, id, rev, path) => expect(savePath(id, rev)).toBe(path));
});

describe("readRefusal", () => {
  it("a stale save carries the current revision", () => {
    expect(readRefusal(new ApiError(409, "stale", { ok: false, error: "stale", current_rev: 7 }))).toMatchObject({ kind: "stale", currentRev: 7 });
  });
  it("an invalid definition carries its findings", () => {
    const findings = [{ path: "pages[0].id", message: "missing" }];
    expect(readRefusal(new ApiError(422, "invalid", { ok: false, error: "invalid", errors: findings, warnings: [] }))).toMatchObject({ kind: "invalid", errors: findings });
  });
  it.each([
    ["a 409 without a revision (a slug taken)", new ApiError(409, "slug taken", { ok: false, error: "slug taken" })],
    ["a refusal of the role", new ApiError(403, "forbidden", { ok: false, error: "forbidden" })],
    ["a network failure", new TypeError("fetch failed")],
  ])("%s is told as it is", (_, err) => expect(readRefusal(err)).toEqual({ kind: "other", error: err }));
});

describe("parseDefinition and definitionId", () => {
  it("reads the id of an object", () => {
    const parsed = parseDefinition('{"id":"crm"}');
    expect(parsed.ok && definitionId(parsed.value)).toBe("crm");
  });
  it.each([["[]"], ['{"id":7}'], ['{"id":""}'], ["null"]])("no id in %s", (text) => {
    const parsed = parseDefinition(text);
    expect(parsed.ok && definitionId(parsed.value)).toBeNull();
  });
  it("says why text is not JSON", () => expect(parseDefinition("{")).toMatchObject({ ok: false }));
});
