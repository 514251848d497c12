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
