import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../../api/client";
import { deployDraft, deployFailureText, deployHold } from "./deploy";

describe("deployFailureText", () => {
  // As the client builds it: the `error` text when there is one, else the raw body.
  const refused = (status: number, body: Record<string, unknown>) =>
    new ApiError(status, typeof body.error === "string" ? body.error : JSON.stringify(body), body);
  it.each([
    [
      "no changes against the live flow",
      refused(409, { code: "no_changes", error: "the shared draft has no changes against the live flow", version: 7 }),
      "Nothing to deploy: the shared draft is the same as the live flow (version 7).",
    ],
    [
      "another deploy running",
      refused(409, { code: "deploy_in_progress", error: "another deploy of the shared draft is running" }),
      "Someone else is deploying the shared draft right now; try again when that has finished.",
    ],
    [
      "a flow with findings",
      refused(422, {
        errors: [
          { message: "sink node needs a target (`sink`)", node_id: "out" },
          { message: "the flow has no source" },
        ],
        warnings: [],
      }),
      "Not deployed: the flow has 2 errors; see Problems.",
    ],
    [
      "a draft that cannot be read",
      refused(422, {
        code: "draft_unreadable",
        error: "the shared draft is not a readable flow document: nodes[2]: missing `type`",
      }),
      "Not deployed: the shared draft is not a readable flow document: nodes[2]: missing `type`.",
    ],
  ])("%s", (_label, err, words) => {
    expect(deployFailureText(err)).toBe(words);
  });
});

describe("deployHold", () => {
  it.each([
    ["open, everything taken", "open", 0, null],
    ["open, an edit not taken yet", "open", 1, "Deploy waits until the shared draft has taken your last change."],
    ["open, edits not taken yet", "open", 3, "Deploy waits until the shared draft has taken your last 3 changes."],
    ["still connecting", "connecting", 0, "Deploy waits for the connection to the shared draft."],
    ["reconnecting with edits waiting", "retrying", 2, "Deploy waits for the connection to the shared draft."],
  ] as const)("%s", (_, link, pending, hold) => expect(deployHold(link, pending)).toBe(hold));
});

// A refused flow shows the findings the deploy itself gave, not those of a
// fresh check that may see another document.
describe("deployDraft", () => {
  afterEach(() => vi.unstubAllGlobals());
  it("keeps the findings of a refused flow", async () => {
    const body = {
      errors: [{ message: "mock service 'erp' is defined in both the flow and mocks.json" }],
      warnings: [{ message: "not connected to any source: it never runs", node_id: "n" }],
    };
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify(body), { status: 422 }));
    vi.stubGlobal("sessionStorage", { getItem: () => "t0ken" });
    const outcome = await deployDraft("");
    expect(outcome.ok).toBe(false);
    expect(outcome.ok === false && outcome.findings).toEqual([
      { severity: "error", message: "mock service 'erp' is defined in both the flow and mocks.json" },
      { severity: "warning", message: "not connected to any source: it never runs", node: "n" },
    ]);
  });
});
