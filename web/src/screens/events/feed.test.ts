import { describe, expect, it } from "vitest";
import { addToFeed, feedPath } from "./feed";

const event = (id: string) => ({ event_id: id, type: "order.shipped", source: "erp", occurred_at: "2026-03-01T08:00:00.000Z", data: {} });

describe("addToFeed", () => {
  it("puts the newest first and keeps a bounded number", () => {
    let feed = addToFeed([], event("a"), 2);
    feed = addToFeed(feed, event("b"), 2);
    feed = addToFeed(feed, event("c"), 2);
    expect(feed.map((e) => e.event_id)).toEqual(["c", "b"]);
  });

  it("shows an event delivered again once, as the newest", () => {
    let feed: ReturnType<typeof addToFeed> = [];
    for (const id of ["a", "b", "a", "c", "b"]) feed = addToFeed(feed, event(id), 3);
    expect(feed.map((e) => e.event_id)).toEqual(["b", "c", "a"]);
  });

  it.each([["not an object", "hello"], ["an array", [event("a")]], ["no event id", { type: "x.y", occurred_at: "t", data: {} }], ["null", null]])(
    "ignores a message that is %s",
    (_, value) => {
      const feed = [event("a")];
      expect(addToFeed(feed, value)).toBe(feed);
    },
  );
});

describe("feedPath", () => {
  it("filters by type only when one is chosen", () => {
    expect(feedPath("")).toBe("/api/ws/events");
    expect(feedPath("payment.confirmed")).toBe("/api/ws/events?type=payment.confirmed");
  });
});
