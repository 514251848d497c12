import { describe, expect, it } from "vitest";
import { barRects, chartData, valueRange, yOf } from "./chart";

const rows = [
  { status: "todo", owner: "Ayu", points: 3, _created_at: "2026-10-30T08:00:00Z" },
  { status: "todo", owner: "Budi", points: 5, _created_at: "2026-10-30T20:00:00Z" },
  { status: "done", owner: "Ayu", points: 2, _created_at: "2026-10-31T01:00:00Z" },
  { status: "doing", owner: "Citra", points: 8, _created_at: "2026-10-29T12:00:00Z" },
];

describe("chart numbers", () => {
  it.each([
    ["counts rows per x", { x: "status", agg: "count" as const }, ["todo", "done", "doing"], [[2, 1, 1]]],
    ["sums y per x", { x: "owner", y: ["points"], agg: "sum" as const }, ["Ayu", "Budi", "Citra"], [[5, 5, 8]]],
    ["averages", { x: "owner", y: ["points"], agg: "avg" as const }, ["Ayu", "Budi", "Citra"], [[2.5, 5, 8]]],
    ["buckets a time axis by day in order", { x: "_created_at", agg: "count" as const, time: true, bucket: "day" as const }, ["2026-10-29", "2026-10-30", "2026-10-31"], [[1, 2, 1]]],
    ["keeps the largest slices and groups the rest", { kind: "pie", x: "owner", y: ["points"], agg: "sum" as const, limit: 2 }, ["Citra", "Ayu", "Other"], [[8, 5, 5]]],
    [
      "labels a time past Date's range by its text",
      { x: "t", agg: "count" as const, time: true, bucket: "day" as const },
      ["1700000000000000000", "2026-10-30"],
      [[1, 1]],
      [{ t: 1.7e18 }, { t: "2026-10-30T08:00:00Z" }],
    ],
    [
      "labels a first day whose Monday is out of range by its text",
      { x: "t", agg: "count" as const, time: true, bucket: "week" as const },
      ["-8640000000000000"],
      [[1]],
      [{ t: -8.64e15 }],
    ],
  ])("%s", (_, spec, labels, values, given: unknown[] = rows) => {
    const data = chartData(given, spec);
    expect(data.labels).toEqual(labels);
    expect(data.series.map((s) => s.values)).toEqual(values);
  });

  it("splits one y field into a series per value of series_by", () => {
    const data = chartData(rows, { x: "status", y: ["points"], agg: "sum", series_by: "owner" });
    expect(data.series.map((s) => [s.name, s.values])).toEqual([
      ["Ayu", [3, 2, 0]],
      ["Budi", [5, 0, 0]],
      ["Citra", [0, 0, 8]],
    ]);
  });
});

describe("bar geometry", () => {
  const data = (values: number[][]) => ({
    labels: values[0].map((_, i) => `l${i}`),
    series: values.map((v, si) => ({ name: `s${si}`, values: v })),
  });
  it.each([
    ["a loss beside a gain", [[-5, 10]], false],
    ["losses only", [[-5, -1]], false],
    ["gains only", [[3, 7]], false],
    ["two series of both signs", [[-5, 10], [4, -2]], false],
    ["stacked, both signs", [[-5, 10], [4, -2]], true],
  ])("%s: every bar is drawn, inside the plot, from the zero line", (_, values, stacked) => {
    const d = data(values);
    const plotH = 100;
    const range = valueRange(d, stacked);
    const zero = yOf(0, plotH, range);
    const rects = barRects(d, 480, plotH, stacked);
    expect(rects).toHaveLength(values.length * values[0].length);
    for (const r of rects) {
      const v = d.series[r.series].values[r.index];
      expect(r.height).toBeGreaterThan(0);
      expect(r.y).toBeGreaterThanOrEqual(0);
      expect(r.y + r.height).toBeLessThanOrEqual(plotH + 1e-9);
      // Unstacked bars meet the zero line; a negative one hangs below it.
      if (!stacked) expect(v < 0 ? r.y : r.y + r.height).toBeCloseTo(zero);
    }
  });
  it("stacks each sign on its own side of the zero line", () => {
    const d = data([[-5], [-2], [3]]);
    const rects = barRects(d, 480, 100, true);
    const zero = yOf(0, 100, valueRange(d, true));
    expect(rects[0].y).toBeCloseTo(zero);
    expect(rects[1].y).toBeCloseTo(rects[0].y + rects[0].height);
    expect(rects[2].y + rects[2].height).toBeCloseTo(zero);
  });
});
