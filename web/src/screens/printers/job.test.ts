// The manual job form sends what the printer route accepts, and says in
// words what it cannot send.
import { describe, expect, it } from "vitest";
import { buildJob, type JobDraft } from "./job";

const draft = (patch: Partial<JobDraft>): JobDraft => ({ message: "", fields: [], counter: "keep", counterValue: "", ...patch });

describe("buildJob", () => {
  it.each([
    ["a message alone", draft({ message: " LABEL1 " }), { message: "LABEL1", fields: {} }],
    [
      "fields with trimmed names; blank rows left out",
      draft({ fields: [{ name: " lot ", value: "A 17" }, { name: "", value: "" }] }),
      { fields: { lot: "A 17" } },
    ],
    ["a counter reset", draft({ counter: "reset" }), { fields: {}, counter: "reset" }],
    ["nothing: the printer decides", draft({}), { fields: {} }],
    ["a counter value", draft({ counter: "set", counterValue: " 0042 " }), { fields: {}, counter: "0042" }],
    ["an empty field value is sent", draft({ message: "M", fields: [{ name: "code", value: "" }] }), { message: "M", fields: { code: "" } }],
  ])("builds %s", (_, input, job) => {
    expect(buildJob(input)).toEqual({ ok: true, job });
  });

  it.each([
    ["a value without a name", draft({ fields: [{ name: " ", value: "x" }] }), /needs a field name/],
    ["a field twice", draft({ fields: [{ name: "lot", value: "1" }, { name: "lot ", value: "2" }] }), /given twice/],
    ["a counter that is not digits", draft({ counter: "set", counterValue: "-5" }), /whole number/],
  ])("refuses %s", (_, input, message) => {
    const built = buildJob(input);
    expect(built.ok).toBe(false);
    if (!built.ok) expect(built.message).toMatch(message);
  });
});
