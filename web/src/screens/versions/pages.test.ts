import { describe, expect, it } from "vitest";
import { NO_OLDER, olderShown, withPage } from "./pages";
import type { VersionEntry, VersionsReply } from "./types";

const entry = (number: number) => ({ number }) as VersionEntry;
const range = (newest: number, oldest: number) =>
  Array.from({ length: newest - oldest + 1 }, (_, i) => entry(newest - i));
const page = (newest: number, oldest: number, more: boolean) =>
  ({ versions: range(newest, oldest), more }) as VersionsReply;
const numbers = (first: VersionEntry[], older: typeof NO_OLDER) =>
  [...first, ...olderShown(first, older).versions].map((v) => v.number);
const contiguous = (list: number[]) => list.every((n, i) => i === 0 || list[i - 1] === n + 1);

describe("older version pages", () => {
  it("follow the first page, page after page", () => {
    const first = range(100, 51);
    const older = withPage(withPage(NO_OLDER, 51, page(50, 26, true)), 51, page(25, 1, false));
    expect(numbers(first, older)).toEqual(range(100, 1).map((v) => v.number));
    expect(olderShown(first, older).more).toBe(false);
  });

  it("drop out when a deploy pushes a version off the first page, leaving no gap", () => {
    const older = withPage(NO_OLDER, 51, page(50, 1, false));
    const shifted = range(101, 52);
    const shown = numbers(shifted, older);
    expect(contiguous(shown)).toBe(true);
    expect(olderShown(shifted, older)).toBe(NO_OLDER);
    // Loaded again from the new end, the list runs through without a gap.
    const again = withPage(older, 52, page(51, 1, false));
    expect(numbers(shifted, again)).toEqual(range(101, 1).map((v) => v.number));
  });
});
