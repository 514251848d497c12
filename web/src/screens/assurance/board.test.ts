import { describe, expect, it } from "vitest";
import { lineName, rateText, reportQuery, traceQuery } from "./board";

describe("rateText", () => {
  it.each([
    [null, "—"],
    [Number.NaN, "—"],
    [0.9876, "98.8 %"],
    [1, "100.0 %"],
  ])("%s", (rate, words) => {
    expect(rateText(rate)).toBe(words);
  });
});

describe("queries", () => {
  it("the report sends what is filled and the format", () => {
    expect(reportQuery("", " ", "", "json")).toBe("?format=json");
    expect(reportQuery("2026-03-01", " early ", "line 1", "csv")).toBe("?day=2026-03-01&shift=early&line=line+1&format=csv");
  });
  it("a trace search needs a text and encodes it", () => {
    expect(traceQuery("lot", "  ")).toBeNull();
    expect(traceQuery("code", " 0123&4 ")).toBe("?code=0123%264&limit=200");
  });
  it("names the group of printers without a line", () => {
    expect(lineName(null)).toBe("printers without a line");
  });
});
