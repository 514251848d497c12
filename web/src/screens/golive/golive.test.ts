import { describe, expect, it } from "vitest";
import { ApiError } from "../../api/client";
import type { MeReply } from "../../api/types";
import { approverRole, decisionProblem, fileProblem, goLiveError, goLiveLink, isApprover, listedRequest, mayCancel, signOffWords } from "./golive";
import type { GoLiveRequest, PostingNode } from "./types";

const me = (name: string, role: MeReply["role"], kind: MeReply["kind"] = "user"): MeReply => ({ name, role, kind, mfa: false });

describe("approverRole", () => {
  it.each([
    ["admin", "admin"],
    [" Operator ", "operator"],
    ["viewer", "admin"],
    ["", "admin"],
    ["supervisor", "admin"],
  ])("%j approves as %s", (role, expected) => {
    expect(approverRole({ role })).toBe(expected);
  });
});

describe("isApprover", () => {
  const approver = { role: "admin", users: ["Otto "] };
  it.each([
    ["an admin", me("bob", "admin"), true],
    ["an editor below the role", me("erin", "editor"), false],
    ["a named operator, any case", me("otto", "operator"), true],
    ["a named viewer, who the door refuses", me("otto", "viewer"), false],
  ])("%s", (_, caller, expected) => {
    expect(isApprover(caller, approver)).toBe(expected);
  });
});

describe("mayCancel", () => {
  const request = { requested_by: "erin", requested_kind: "user" };
  it.each([
    ["the requester", me("erin", "editor"), true],
    ["a token of the same name", me("erin", "editor", "token"), false],
    ["another editor", me("eve", "editor"), false],
    ["an admin", me("bob", "admin"), true],
    ["a viewer", me("erin", "viewer"), false],
  ])("%s", (_, caller, expected) => {
    expect(mayCancel(caller, request)).toBe(expected);
  });
});

describe("form checks", () => {
  it.each([
    ["", "live", "ok", "Name the variable to switch."],
    ["POST_MODE", " ", "ok", "Give the value it should take (live)."],
    ["POST_MODE", "live", "  ", "Say what was checked before going live (a ticket, a test)."],
    ["POST_MODE", "live", "x".repeat(2001), "The reason is longer than 2000 characters."],
    ["POST_MODE", "live", ` ${"x".repeat(2000)} `, null],
  ])("filing %j %j", (name, value, reason, problem) => {
    expect(fileProblem(name, value, reason)).toBe(problem);
  });
  it("a rejection needs a reason, an approval does not", () => {
    expect(decisionProblem("reject", " ")).toBe("Say why the go-live is rejected.");
    expect(decisionProblem("approve", "")).toBeNull();
  });
});

describe("goLiveError", () => {
  const approver = { role: "operator", users: [] };
  it("explains the two-person rule", () => {
    const err = new ApiError(403, "the person who asked for the switch cannot approve it: a second approver is needed", { code: "second_approver_required" });
    expect(goLiveError(err, "approve the go-live", approver)).toBe(
      "Could not approve the go-live: a go-live needs two people. Whoever asked for it cannot approve it, not even with an API token they made. Ask another approver (the operator role or above).",
    );
  });
  it("passes a rule's own message on", () => {
    const err = new ApiError(409, "request #3 for this variable is already waiting for a decision", { code: "request_pending" });
    expect(goLiveError(err, "file the go-live request", approver)).toBe("Could not file the go-live request: request #3 for this variable is already waiting for a decision");
  });
});

describe("signOffWords", () => {
  const node = (over: Partial<PostingNode>): PostingNode => ({
    node: "post", label: null, flow: "t", kind: "http", mode: "${var:POST_MODE}", source: "var", effective: "sandbox_only",
    live: false, gated: true, vars: ["POST_MODE"], signed_off: null, last_decision: null, pending: null, unapproved_live: false, ...over,
  });
  const brief = { id: 4, var: "POST_MODE", value: "live", status: "approved" as const, reason: "r", requested_by: "erin", requested_at: "", decided_by: "bob", decided_role: "admin", decided_at: "", comment: null };
  it.each([
    ["gated and not live", node({}), "needs a go-live sign-off to post live"],
    ["waiting", node({ pending: { ...brief, status: "pending" } }), "go-live #4 waiting for approval"],
    ["signed off", node({ live: true, signed_off: brief }), "signed off by bob (request #4)"],
    ["live without a sign-off", node({ live: true, unapproved_live: true }), "posting live WITHOUT an approved go-live"],
    ["not gated, live", node({ gated: false, live: true }), "no sign-off needed here"],
  ])("%s", (_, n, words) => {
    expect(signOffWords(n)).toBe(words);
  });
});

it("goLiveLink fills the form", () => {
  expect(goLiveLink("POST_MODE", "live")).toBe("/golive?var=POST_MODE&value=live");
  expect(goLiveLink("A B", null)).toBe("/golive?var=A+B");
});

describe("listedRequest", () => {
  const request = (id: number, status: GoLiveRequest["status"]) => ({ id, status }) as GoLiveRequest;
  const opened = request(4, "pending");
  it.each([
    ["decided elsewhere since it was opened", [request(3, "pending"), request(4, "approved")], request(4, "approved")],
    ["no longer in the list (a filter of waiting ones)", [request(3, "pending")], opened],
    ["before the list has loaded", undefined, opened],
    ["decided here, the list polled before", [request(5, "pending")], request(5, "approved"), request(5, "approved")],
  ])("%s", (_, items, shown, open = opened) => expect(listedRequest(open, items)).toEqual(shown));
});
