import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import { describeAppError } from "./appErrors";

describe("refused app calls in words", () => {
  it.each([
    [new ApiError(403, "action 'delete_task' needs the editor role", { ok: false, error: "action 'delete_task' needs the editor role", required_role: "editor", role: "operator" }), "This needs the editor role; you are signed in as operator.", []],
    [new ApiError(422, "the data does not match the schema", { ok: false, result: "failed", error: "the data does not match the schema", errors: [{ path: "/title", message: "too short" }] }), "The input was refused: the data does not match the schema.", ["/title: too short"]],
    [new ApiError(503, "the pipeline is not running", { ok: false, error: "the pipeline is not running" }), "the pipeline is not running. Try again later.", []],
    [new ApiError(422, "unknown SKU 'X'", { ok: false, result: "failed", error: "unknown SKU 'X'" }), "unknown SKU 'X'", []],
    [new ApiError(404, "no such record", { ok: false, error: "no such record" }), "no such record", []],
  ])("%#", (err, message, findings) => expect(describeAppError(err)).toEqual({ message, findings }));
});
