// Times as a plant engineer reads them: in the browser's local time, with
// the date only when it is not today.

// An RFC 3339 text or Unix milliseconds in local time; a dash when absent
// and the text itself when it cannot be read.
export function localTime(at: string | number | null | undefined, now = new Date()): string {
  if (at === null || at === undefined || at === "") return "—";
  const when = new Date(at);
  if (Number.isNaN(when.getTime())) return String(at);
  const time = when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  if (when.toDateString() === now.toDateString()) return time;
  return `${when.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" })} ${time}`;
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
