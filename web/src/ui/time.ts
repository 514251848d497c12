// Times and durations as a plant engineer reads them: the browser's local
// time, and spans in the largest unit that keeps them short.

// Epoch milliseconds (or a date text the service wrote) in local time;
// null, 0 and unreadable values give null, which tables show as a dash.
export function localTime(value: number | string | null | undefined): string | null {
  if (value === null || value === undefined || value === "" || value === 0) return null;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return typeof value === "string" ? value : null;
  return date.toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
}

// A span of seconds: "45 s", "12 min", "3 h 5 min", "2 d 4 h".
export function duration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return `${minutes} min`;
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
