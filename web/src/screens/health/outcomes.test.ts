import { describe, expect, it } from "vitest";
import { recordOutcomes, sinkUse } from "./outcomes";
import type { EngineSummary } from "./types";

function engine(drops: number, dead_lettered: number | undefined, error_routed: number): EngineSummary {
  return {
    flow_version: 1,
    drops,
    caps: { max_node_steps: 1, total_deadline_ms: 1 },
    stats: {
      enqueued: 0, completed: 0, queue_depth: 0, unrouted: 0, node_failures: drops, node_timeouts: 0,
      deadline_kills: 0, step_limit_kills: 0, unwired_drops: 0, error_routed, dead_lettered,
      backpressured: 0, backpressure_lost: 0, node_latency: {},
    },
    webhooks: [],
  };
}

describe("recordOutcomes", () => {
  it.each([
    ["parked failures are not lost", engine(9, 9, 0), { deadLettered: 9, errorRouted: 0, dropped: 0 }],
    ["error outputs are not lost either", engine(5, 2, 2), { deadLettered: 2, errorRouted: 2, dropped: 1 }],
    ["an older service without the counter", engine(3, undefined, 0), { deadLettered: 0, errorRouted: 0, dropped: 3 }],
    ["never below zero while counters move", engine(1, 2, 0), { deadLettered: 2, errorRouted: 0, dropped: 0 }],
  ])("%s", (_, e, want) => expect(recordOutcomes(e)).toEqual(want));
});

describe("sinkUse", () => {
  it("names the nodes or says none uses it", () => {
    expect(sinkUse(["store", "live"])).toBe("store, live");
    expect(sinkUse([])).toBe("no node of the live flow");
    expect(sinkUse(undefined)).toBe("no node of the live flow");
  });
});
