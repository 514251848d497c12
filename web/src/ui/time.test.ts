import { describe, expect, it } from "vitest";
import { zoneTime } from "./time";

describe("zoneTime", () => {
  const at = Date.UTC(2026, 2, 31, 22, 5); // 2026-03-31 22:05 UTC
  it.each([
    ["a zone ahead of UTC, across midnight", "Europe/Berlin", "2026-04-01 00:05"],
    ["a zone behind UTC", "America/New_York", "2026-03-31 18:05"],
    ["UTC itself", "UTC", "2026-03-31 22:05"],
    ["an unknown zone, as UTC", "Mars/Olympus", "2026-03-31 22:05"],
    ["no zone, as UTC", "", "2026-03-31 22:05"],
  ])("%s", (_, zone, text) => expect(zoneTime(at, zone)).toBe(text));

  it("shows midnight as 00, not 24", () => {
    expect(zoneTime(Date.UTC(2026, 0, 2, 0, 0), "UTC")).toBe("2026-01-02 00:00");
  });
});
