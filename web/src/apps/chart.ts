// The numbers a chart draws from its rows: grouped by `x` (optionally by a
// time bucket), split by `series_by`, aggregated with `agg`, and for pies and
// donuts cut to the `limit` largest slices with the rest as "Other".
import { asText } from "./evaluate";
import { readPath } from "./format";

export interface ChartSpec {
  kind?: string;
  x: string;
  y?: string[];
  agg?: "count" | "sum" | "avg" | "min" | "max";
  limit?: number;
  bucket?: "hour" | "day" | "week" | "month";
  time?: boolean;
  series_by?: string;
}

export interface ChartData {
  labels: string[];
  series: { name: string; values: number[] }[];
}

export function bucketOf(value: unknown, bucket: ChartSpec["bucket"]): string {
  const ms = typeof value === "number" ? value : Date.parse(asText(value));
  // Also a number past Date's range (an epoch in nanoseconds), on which toISOString throws.
  if (!(Math.abs(ms) <= 8.64e15)) return asText(value);
  const d = new Date(ms);
  const iso = d.toISOString();
  switch (bucket) {
    case "hour":
      return `${iso.slice(0, 13)}:00`;
    case "week": {
      const monday = new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() - ((d.getUTCDay() + 6) % 7)));
      // The first days Date can hold have their Monday before its range.
      return Number.isNaN(monday.getTime()) ? asText(value) : monday.toISOString().slice(0, 10);
    }
    case "month":
      return iso.slice(0, 7);
    default:
      return iso.slice(0, 10);
  }
}

function combine(values: number[], agg: ChartSpec["agg"]): number {
  if (agg === "count") return values.length;
  const nums = values.filter((v) => Number.isFinite(v));
  if (nums.length === 0) return 0;
  switch (agg) {
    case "avg":
      return nums.reduce((a, b) => a + b, 0) / nums.length;
    case "min":
      return Math.min(...nums);
    case "max":
      return Math.max(...nums);
    default:
      return nums.reduce((a, b) => a + b, 0);
  }
}

export function chartData(rows: unknown[], spec: ChartSpec): ChartData {
  const agg = spec.agg ?? (spec.y && spec.y.length ? "sum" : "count");
  const ys = agg === "count" ? ["count"] : (spec.y ?? []);
  const labels: string[] = [];
  const cells = new Map<string, Map<string, number[]>>(); // series -> label -> values
  const seriesNames: string[] = [];
  for (const row of rows) {
    const raw = readPath(row, spec.x);
    const label = spec.time ? bucketOf(raw, spec.bucket) : asText(raw) || "(none)";
    if (!labels.includes(label)) labels.push(label);
    for (const y of ys) {
      const name = spec.series_by ? asText(readPath(row, spec.series_by)) || "(none)" : y;
      if (!cells.has(name)) {
        cells.set(name, new Map());
        seriesNames.push(name);
      }
      const byLabel = cells.get(name)!;
      const value = agg === "count" ? 1 : Number(readPath(row, y));
      byLabel.set(label, [...(byLabel.get(label) ?? []), value]);
    }
  }
  if (spec.time) labels.sort();
  let series = seriesNames.map((name) => ({ name, values: labels.map((l) => combine(cells.get(name)!.get(l) ?? [], agg)) }));
  let shown = labels;
  const pie = spec.kind === "pie" || spec.kind === "donut";
  if (pie && series.length > 0) {
    const order = labels.map((l, i) => ({ l, v: series[0].values[i] })).sort((a, b) => b.v - a.v);
    const keep = spec.limit ?? order.length;
    if (order.length > keep) {
      const kept = order.slice(0, keep);
      const other = order.slice(keep).reduce((sum, s) => sum + s.v, 0);
      shown = [...kept.map((s) => s.l), "Other"];
      series = [{ name: series[0].name, values: [...kept.map((s) => s.v), other] }];
    }
  }
  return { labels: shown, series };
}

// The values a bar, line or area chart's axis spans: zero always, and for
// stacked bars each label's positive and negative sums apart, so that
// losses and stock taken out stand below the zero line.
export interface ValueRange {
  lo: number;
  hi: number;
}

export function valueRange(data: ChartData, stacked: boolean): ValueRange {
  let lo = 0;
  let hi = 1;
  data.labels.forEach((_, i) => {
    let up = 0;
    let down = 0;
    for (const s of data.series) {
      const v = s.values[i];
      if (!Number.isFinite(v)) continue;
      if (stacked) {
        if (v > 0) up += v;
        else down += v;
      } else {
        hi = Math.max(hi, v);
        lo = Math.min(lo, v);
      }
    }
    hi = Math.max(hi, up);
    lo = Math.min(lo, down);
  });
  return { lo, hi };
}

// Where value `v` stands on a plot `plotH` high.
export function yOf(v: number, plotH: number, range: ValueRange): number {
  return plotH - ((v - range.lo) / (range.hi - range.lo)) * plotH;
}

export interface BarRect {
  series: number;
  index: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

// Each bar from the zero line to its value (stacked: from the end of the
// bars of its sign before it), on a plot `width` wide and `plotH` high.
export function barRects(data: ChartData, width: number, plotH: number, stacked: boolean): BarRect[] {
  const band = width / Math.max(1, data.labels.length);
  const range = valueRange(data, stacked);
  const y = (v: number) => yOf(v, plotH, range);
  const out: BarRect[] = [];
  data.labels.forEach((_, i) => {
    let up = 0;
    let down = 0;
    data.series.forEach((ser, si) => {
      const v = Number.isFinite(ser.values[i]) ? ser.values[i] : 0;
      const w = stacked ? band * 0.7 : (band * 0.7) / data.series.length;
      let from = 0;
      let to = v;
      if (stacked && v >= 0) [from, to, up] = [up, up + v, up + v];
      else if (stacked) [from, to, down] = [down, down + v, down + v];
      out.push({
        series: si,
        index: i,
        x: i * band + band * 0.15 + (stacked ? 0 : si * w),
        y: Math.min(y(from), y(to)),
        width: w,
        height: Math.abs(y(to) - y(from)),
      });
    });
  });
  return out;
}
