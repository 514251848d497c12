import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import { describeError } from "./errors";

describe("describeError for a refusal of the standby node", () => {
  it.each([
    [{ error: "standby", role: "standby", leader: "node-b" }, "Could not deploy: this node is the standby and only shows data; make the change on the active node, node-b."],
    [{ error: "standby", role: "standby", leader: null }, "Could not deploy: this node is the standby and only shows data; make the change on the active node (which one is not known right now)."],
    [{ error: "standby", role: "promoting", leader: "node-a" }, "Could not deploy: this node is taking over as the active node and takes changes in a moment; try again shortly."],
    [{ ok: false, error: "POST /api/x is not available yet" }, "Could not deploy: the service cannot do this right now (POST /api/x is not available yet)."],
  ])("%j", (body, words) => {
    expect(describeError(new ApiError(503, String(body.error), body), "deploy")).toBe(words);
  });
});

describe("describeError for a refusal with a list of findings", () => {
  // As the client builds it: the `error` text when there is one, else the raw body.
  const refused = (status: number, body: Record<string, unknown>) =>
    new ApiError(status, typeof body.error === "string" ? body.error : JSON.stringify(body), body);
  it.each([
    [
      "two findings, one on a node",
      refused(422, {
        errors: [
          { message: "sink node needs a target (`sink`)", node_id: "out" },
          { message: "the flow has no source" },
        ],
        warnings: [{ message: "node is not connected", node_id: "spare" }],
      }),
      "Could not run the sample: node out: sink node needs a target (`sink`); the flow has no source",
    ],
    [
      "definitions that cannot be applied",
      refused(422, { errors: [{ message: "event type 'press.cycle': `description` is required" }], warnings: [] }),
      "Could not run the sample: event type 'press.cycle': `description` is required",
    ],
    [
      "an empty list falls back to the reply's text",
      refused(422, { errors: [], warnings: [] }),
      'Could not run the sample: {"errors":[],"warnings":[]}',
    ],
    [
      "an `error` text is kept",
      refused(422, {
        code: "missing_vars",
        error: "define these variables on this instance first: LINE",
        missing_vars: ["LINE"],
      }),
      "Could not run the sample: define these variables on this instance first: LINE",
    ],
    [
      "an `error` text wins over a list beside it",
      refused(422, {
        error: "some event types are invalid; none was saved",
        errors: [{ message: "bad name", name: "x" }],
      }),
      "Could not run the sample: some event types are invalid; none was saved",
    ],
  ])("%s", (_label, err, words) => {
    expect(describeError(err, "run the sample")).toBe(words);
  });
});
