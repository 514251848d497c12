// One labelled figure in a row of facts; `warn` marks a figure that needs
// somebody's attention, `hint` says what it counts.
export function Fact({ label, value, id, warn, hint }: { label: string; value: string; id?: string; warn?: boolean; hint?: string }) {
  return (
    <div className={`fact${warn ? " warn" : ""}`} title={hint}>
      <span>{label}</span>
      <strong id={id}>{value}</strong>
      {hint && <small className="fact-hint">{hint}</small>}
    </div>
  );
}

export const count = (n: number | null | undefined) => (typeof n === "number" ? n.toLocaleString() : "—");

export function bytes(n: number): string {
  if (n >= 1024 ** 3) return `${(n / 1024 ** 3).toFixed(1)} GB`;
  if (n >= 1024 ** 2) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(1)} kB`;
  return `${n} bytes`;
}

// Microseconds as milliseconds with one decimal, the unit people think of
// node run times in.
export const millis = (us: number) => `${(us / 1000).toFixed(1)} ms`;
