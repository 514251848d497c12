// The send form, the target's answer and the reject check.
import { describe, expect, it } from "vitest";
import { inboxPath, rejectProblem, remoteWords, sendBody } from "./promotions";

const form = (patch = {}) => ({ target: "production", version: "", message: "", includeLookupData: false, ...patch });

describe("sendBody", () => {
  it.each([
    ["the live version", form(), { target: "production", include_lookup_data: false }],
    ["a version and a message", form({ version: " 12 ", message: "  ship it " }), { target: "production", version: 12, message: "ship it", include_lookup_data: false }],
    ["with lookup data", form({ includeLookupData: true }), { target: "production", include_lookup_data: true }],
  ])("sends %s", (_, f, body) => expect(sendBody(f)).toEqual({ ok: true, body }));

  it.each([
    ["no target", form({ target: "" }), /target/],
    ["a version that is not a number", form({ version: "v3" }), /digits only/],
    ["a negative version", form({ version: "-1" }), /digits only/],
  ])("refuses %s", (_, f, message) => {
    const built = sendBody(f);
    expect(built.ok).toBe(false);
    if (!built.ok) expect(built.message).toMatch(message);
  });
});

describe("remoteWords", () => {
  it.each([
    ["stored with missing variables", { id: 4, status: "pending", missing_vars: ["ERP_BASE"] }, "The target holds it as promotion #4, pending; it lacks the variables ERP_BASE."],
    ["stored", { id: 4, status: "pending", missing_vars: [] }, "The target holds it as promotion #4, pending."],
    ["refused", { ok: false, error: "an identical promotion is already pending (#3)" }, "The target answered: an identical promotion is already pending (#3)"],
    ["text", "Bad gateway", "The target answered: Bad gateway"],
  ])("%s", (_, remote, words) => expect(remoteWords(remote)).toBe(words));
});

describe("rejectProblem", () => {
  it.each(["", "  \t"])("asks for a reason instead of %j", (r) => expect(rejectProblem(r)).not.toBeNull());
  it("takes a reason", () => expect(rejectProblem("wrong line")).toBeNull());
});

describe("inboxPath", () => {
  it.each([
    ["", "/api/promotions?limit=500"],
    ["pending", "/api/promotions?limit=500&status=pending"],
  ])("%j", (status, path) => expect(inboxPath(status)).toBe(path));
});
