// Cell and value formats of tables, details, stats and tiles, and the tone a
// table column gives a cell value. Values always end up as text.
import { asText } from "./evaluate";

export function readPath(value: unknown, path: string): unknown {
  let at: unknown = value;
  for (const step of path.split(".")) {
    if (at === null || typeof at !== "object") return undefined;
    at = (at as Record<string, unknown>)[step];
  }
  return at;
}

// The key a listed record keeps while rows before it come and go: its id
// member, its place in the list only when it has none.
export function rowKey(row: unknown, idField: string, index: number): string {
  const id = asText(readPath(row, idField));
  return id === "" ? `#${index}` : `id ${id}`;
}

function number(value: unknown): number | null {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
}

function relative(ms: number, now: number): string {
  const seconds = Math.round((now - ms) / 1000);
  const abs = Math.abs(seconds);
  const [amount, unit] = abs < 60 ? [abs, "s"] : abs < 3600 ? [Math.floor(abs / 60), "min"] : abs < 86400 ? [Math.floor(abs / 3600), "h"] : [Math.floor(abs / 86400), "d"];
  return seconds >= 0 ? `${amount} ${unit} ago` : `in ${amount} ${unit}`;
}

// Past ±8.64e15 ms (an epoch in nanoseconds, say) Date has no reading and
// toISOString throws: such a number is as unreadable as a bad string.
function time(value: unknown): number | null {
  if (typeof value === "number") return Math.abs(value) <= 8.64e15 ? value : null;
  if (typeof value === "string" && value !== "") {
    const ms = Date.parse(value);
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
}

export function formatValue(value: unknown, format?: string, currency?: string, now: number = Date.now()): string {
  if (value === undefined || value === null || value === "") return "";
  const n = number(value);
  switch (format) {
    case "number":
      return n === null ? asText(value) : n.toLocaleString("en-US", { maximumFractionDigits: 2 });
    case "integer":
      return n === null ? asText(value) : Math.round(n).toLocaleString("en-US");
    case "percent":
      return n === null ? asText(value) : `${(n * 100).toLocaleString("en-US", { maximumFractionDigits: 1 })} %`;
    case "currency":
      return n === null ? asText(value) : `${currency ?? ""} ${n.toLocaleString("en-US", { maximumFractionDigits: 2 })}`.trim();
    case "bytes": {
      if (n === null) return asText(value);
      const units = ["B", "KiB", "MiB", "GiB", "TiB"];
      let size = n;
      let unit = 0;
      while (size >= 1024 && unit < units.length - 1) {
        size /= 1024;
        unit += 1;
      }
      return `${size.toLocaleString("en-US", { maximumFractionDigits: 1 })} ${units[unit]}`;
    }
    case "duration": {
      if (n === null) return asText(value);
      if (n < 1000) return `${n} ms`;
      // Rounded once, so that 59.96 s is a minute, not "60.0 s", and 119.6 s
      // two minutes, not "1 min 60 s".
      const tenths = Math.round(n / 100);
      if (tenths < 600) return `${(tenths / 10).toFixed(1)} s`;
      const seconds = Math.round(n / 1000);
      return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
    }
    case "datetime": {
      const ms = time(value);
      return ms === null ? asText(value) : new Date(ms).toISOString().replace("T", " ").slice(0, 19);
    }
    case "date": {
      const ms = time(value);
      return ms === null ? asText(value) : new Date(ms).toISOString().slice(0, 10);
    }
    case "relative": {
      const ms = time(value);
      return ms === null ? asText(value) : relative(ms, now);
    }
    case "boolean":
      return value === true || value === "true" ? "yes" : "no";
    case "json":
    case "code":
      return typeof value === "string" ? value : JSON.stringify(value);
    default:
      return asText(value);
  }
}

const TONES = new Set(["ok", "warn", "error", "info", "muted"]);

// The tone of a cell: the column's `tones` entry for the value's text.
export function toneOf(value: unknown, tones: unknown): string | null {
  if (tones === null || typeof tones !== "object") return null;
  const tone = (tones as Record<string, unknown>)[asText(value)];
  return typeof tone === "string" && TONES.has(tone) ? tone : null;
}
