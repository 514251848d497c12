import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pollWithoutOverlap } from "./poll";

describe("pollWithoutOverlap", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends no refresh while the last one is unanswered, and the next tick after its answer", async () => {
    let calls = 0;
    let answer: () => void = () => {};
    const stop = pollWithoutOverlap(() => {
      calls += 1;
      return new Promise<void>((resolve) => {
        answer = resolve;
      });
    }, 3000);
    expect(calls).toBe(1);
    // A service that never answers gets one call, however long it takes.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toBe(1);
    answer();
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toBe(2);
    stop();
    answer();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toBe(2);
  });

  it("keeps polling after a refresh that failed", async () => {
    let calls = 0;
    const stop = pollWithoutOverlap(() => {
      calls += 1;
      return Promise.reject(new Error("down")).catch(() => {});
    }, 1000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toBe(4);
    stop();
  });

  it("refreshes once when there is no interval", async () => {
    let calls = 0;
    pollWithoutOverlap(async () => {
      calls += 1;
    }, 0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toBe(1);
  });
});
