import { describe, expect, it } from "vitest";
import { RequestOrder } from "./requestOrder";

describe("RequestOrder", () => {
  it("isLatest: a choice's answer counts only while no later choice was sent", () => {
    const order = new RequestOrder();
    const first = order.begin();
    expect(order.isLatest(first)).toBe(true);
    const second = order.begin();
    // The second answers first; the first's late answer is not for the choice shown.
    expect(order.isLatest(second)).toBe(true);
    expect(order.isLatest(first)).toBe(false);
  });

  // Refreshes as they are sent (begin) and answered (accept), in arrival order.
  it.each([
    ["a poll answered after the reload that followed a write", [2, 1], [true, false]],
    ["answers in the order sent", [1, 2], [true, true]],
    ["an answer overtaken while two later ones are out", [3, 1, 2], [true, false, false]],
    ["a slow answer still shows while a later one is out", [1], [true]],
  ])("accept: %s", (_, arrivals, taken) => {
    const order = new RequestOrder();
    const calls = [order.begin(), order.begin(), order.begin()];
    expect(arrivals.map((n) => order.accept(calls[n - 1]))).toEqual(taken);
  });
});
