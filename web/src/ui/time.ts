// Times and durations as a plant engineer reads them: the browser's local
// time, with the date only when it is not today, and spans in the largest
// unit that keeps them short.

// Epoch milliseconds or a date text the service wrote, in local time; a dash
// when absent (null, empty or 0) and the text itself when it cannot be read.
export function localTime(at: string | number | null | undefined, now = new Date()): string {
  return localTimeOr(at, "—", now);
}

// The same with the words to show when there is no time ("never").
export function localTimeOr(at: string | number | null | undefined, absent: string, now = new Date()): string {
  if (at === null || at === undefined || at === "" || at === 0) return absent;
  const when = new Date(at);
  if (Number.isNaN(when.getTime())) return String(at);
  const time = when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  if (when.toDateString() === now.toDateString()) return time;
  return `${when.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" })} ${time}`;
}

// Epoch milliseconds as YYYY-MM-DD HH:MM in a named time zone, for figures
// that say which zone they are in; UTC when the zone is missing or unknown.
export function zoneTime(at: number | null | undefined, zone: string | null | undefined): string {
  if (at === null || at === undefined || !Number.isFinite(at)) return "—";
  const fields = {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  } as const;
  let format: Intl.DateTimeFormat;
  try {
    format = new Intl.DateTimeFormat("en-US", { ...fields, timeZone: zone || "UTC" });
  } catch {
    format = new Intl.DateTimeFormat("en-US", { ...fields, timeZone: "UTC" });
  }
  const part = Object.fromEntries(format.formatToParts(at).map((p) => [p.type, p.value]));
  return `${part.year}-${part.month}-${part.day} ${part.hour}:${part.minute}`;
}

// A span of seconds: "45 s", "3 min 20 s", "3 h 5 min", "2 d 4 h"; a dash
// when unknown.
export function duration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return s % 60 ? `${minutes} min ${s % 60} s` : `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return minutes % 60 ? `${hours} h ${minutes % 60} min` : `${hours} h`;
  const days = Math.floor(hours / 24);
  return hours % 24 ? `${days} d ${hours % 24} h` : `${days} d`;
}

// The value of a datetime-local input (local time, no zone) as epoch
// milliseconds; null when the field is empty or unreadable.
export function localInputToMillis(text: string): number | null {
  if (!text) return null;
  const ms = new Date(text).getTime();
  return Number.isNaN(ms) ? null : ms;
}
