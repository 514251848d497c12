// Times as a plant engineer reads them: in the browser's local time.

// An RFC 3339 text or Unix milliseconds in local time; a dash when absent
// and the text itself when it cannot be read.
export function localTime(at: string | number | null | undefined): string {
  if (at === null || at === undefined || at === "") return "—";
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? String(at) : date.toLocaleString();
}

// A span of seconds in words: "45 s", "3 min 20 s", "2 h 5 min".
export function duration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min${s % 60 ? ` ${s % 60} s` : ""}`;
  const m = Math.floor((s % 3600) / 60);
  return `${Math.floor(s / 3600)} h${m ? ` ${m} min` : ""}`;
}
