import { describe, expect, it } from "vitest";
import { afterSuccess } from "./actions";
import type { ActionReply, AppRuntime } from "./runtime";

function recording() {
  const seen: string[] = [];
  const runtime = {
    toast: (m: string) => seen.push(`toast ${m}`),
    refresh: (s: unknown) => seen.push(`refresh ${String(s)}`),
    go: (t: string) => seen.push(`go ${t}`),
    setParams: () => seen.push("params"),
  } as unknown as AppRuntime;
  return { runtime, seen };
}

const follow = { toast: "Saved", navigate: "orders", refresh: "all" };

// What a button does after its action answered: the definition's success
// steps once the action is done, the service's words while it still runs.
describe("afterSuccess", () => {
  it.each([
    ["done", { ok: true, result: "done", record: null, id: null, message: null }, ["toast Saved", "refresh all", "go orders"]],
    [
      "still running",
      { ok: true, result: "pending", record: null, id: null, message: "The request was accepted and is still running." },
      ["toast The request was accepted and is still running.", "refresh all"],
    ],
  ])("an action %s", (_, reply, steps) => {
    const { runtime, seen } = recording();
    afterSuccess(runtime, reply as ActionReply, follow, {});
    expect(seen).toEqual(steps);
  });
});
