// The checks' findings: path and message, errors before warnings; a click
// hands the path to the editor to select.
import type { Finding } from "./types";

export function FindingList({ errors, warnings, onPick }: { errors: Finding[]; warnings: Finding[]; onPick: (path: string) => void }) {
  if (errors.length === 0 && warnings.length === 0) return <p className="muted" id="app-findings-none">No findings.</p>;
  const row = (f: Finding, i: number, kind: "error" | "warning") => (
    <li key={`${kind}-${i}`} className={kind}>
      <button type="button" className="app-finding" data-path={f.path} onClick={() => onPick(f.path)}>
        <code>{f.path || "(the whole app)"}</code>
        {kind === "warning" ? "warning: " : ""}
        {f.message}
      </button>
    </li>
  );
  return (
    <ul className="app-findings" id="app-findings">
      {errors.map((f, i) => row(f, i, "error"))}
      {warnings.map((f, i) => row(f, i, "warning"))}
    </ul>
  );
}
