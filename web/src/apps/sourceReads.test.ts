import { describe, expect, it } from "vitest";
import { SourceReads } from "./sourceReads";

describe("SourceReads", () => {
  it("sends no refresh of a request still out, and shows its answer", () => {
    const reads = new SourceReads();
    const reply = {};
    const first = reads.begin(["s", "{}"], reply);
    expect(first).not.toBeNull();
    // Ticks while the slow answer is out start nothing.
    expect(reads.begin(["s", "{}"], reply)).toBeNull();
    expect(reads.begin(["s", "{}"], reply)).toBeNull();
    expect(reads.end(first!)).toBe(true);
    // Once it is in, the next tick reads again.
    expect(reads.begin(["s", "{}"], reply)).not.toBeNull();
  });

  it.each([
    ["a new request", ["s", '{"page":2}'], false],
    ["the same request for another app", ["s", "{}"], true],
  ])("sends %s at once and shows only its answer", (_, next, anotherApp) => {
    const reads = new SourceReads();
    const reply = {};
    const first = reads.begin(["s", "{}"], reply)!;
    const second = reads.begin(next, anotherApp ? {} : reply);
    expect(second).not.toBeNull();
    expect(reads.end(first)).toBe(false);
    expect(reads.end(second!)).toBe(true);
  });
});
