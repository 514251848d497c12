// The debug panel's list: only the watched nodes, newest first, bounded,
// paused on request, and what the service could not send counted.
import { describe, expect, it } from "vitest";
import { EMPTY_FEED, MAX_EVENTS, feedMessage, subscription, type DebugFeed } from "./debugFeed";

const event = (node_id: string, n = 0) => ({ type: "event", ts: 1000 + n, node_id, key: "inject:press1", phase: "in", payload: { n } });
const watched = new Set(["f1", "k1"]);

function feedAll(messages: unknown[], paused = false, from: DebugFeed = EMPTY_FEED): DebugFeed {
  return messages.reduce<DebugFeed>((f, m) => feedMessage(f, m, watched, paused), from);
}

describe("debug feed", () => {
  it("keeps the samples of watched nodes, newest first", () => {
    const feed = feedAll([event("f1", 1), event("other", 2), event("k1", 3)]);
    expect(feed.events.map((e) => [e.node_id, e.payload])).toEqual([
      ["k1", { n: 3 }],
      ["f1", { n: 1 }],
    ]);
  });

  it("keeps only the newest records", () => {
    const feed = feedAll(Array.from({ length: MAX_EVENTS + 5 }, (_, i) => event("f1", i)));
    expect(feed.events).toHaveLength(MAX_EVENTS);
    expect(feed.events[0].payload).toEqual({ n: MAX_EVENTS + 4 });
    expect(feed.events[MAX_EVENTS - 1].payload).toEqual({ n: 5 });
  });

  it("counts instead of showing while paused", () => {
    const before = feedAll([event("f1", 1)]);
    const feed = feedAll([event("f1", 2), event("f1", 3), event("other", 4)], true, before);
    expect(feed.events).toHaveLength(1);
    expect(feed.heldWhilePaused).toBe(2);
  });

  it("adds up what the service left out and keeps the error of a failed record", () => {
    const feed = feedAll([{ type: "dropped", count: 20 }, { type: "dropped", count: 3 }, { ...event("k1"), phase: "error", error: "sink refused" }]);
    expect(feed.notSent).toBe(23);
    expect(feed.events[0]).toMatchObject({ phase: "error", error: "sink refused" });
  });

  it("takes the counters of watched nodes from the stats", () => {
    const feed = feedAll([
      {
        type: "stats",
        ts: 1,
        unrouted: 0,
        sources: {},
        nodes: {
          f1: { in: 4, out: 3, err: 1, avg_us: 10, last_ts: 99, last_error: "bad", rate: 0.5 },
          other: { in: 9, out: 9, err: 0, avg_us: 1, last_ts: null, last_error: null, rate: null },
        },
      },
    ]);
    expect(feed.statsSeen).toBe(true);
    expect(feed.counters).toEqual({ f1: { in: 4, out: 3, err: 1, rate: 0.5, last_ts: 99, last_error: "bad" } });
  });

  it.each([null, "text", 7, { type: "event" }, { type: "unknown" }, { type: "dropped", count: "x" }])("ignores %j", (message) => {
    expect(feedMessage(EMPTY_FEED, message, watched, false)).toBe(EMPTY_FEED);
  });

  it("asks for the selected nodes, or for nothing", () => {
    expect(subscription(["a", "b"])).toEqual({ debug: ["a", "b"] });
    expect(subscription([])).toEqual({ debug: "off" });
  });
});
