// Times as the person at the screen reads them: their own time zone, with
// the date when it is not today.
export function localTime(ms: number | string | null | undefined, now = new Date()): string {
  if (ms === null || ms === undefined || ms === "") return "";
  const when = new Date(ms);
  if (Number.isNaN(when.getTime())) return String(ms);
  const time = when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  if (when.toDateString() === now.toDateString()) return time;
  return `${when.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" })} ${time}`;
}
