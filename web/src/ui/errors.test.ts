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
