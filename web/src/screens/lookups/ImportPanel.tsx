// Loads a CSV file into the table. The file is checked first (a dry run):
// the counts it would create and update, and every problem by row. Nothing
// is written until the editor presses Import.
import { useState } from "react";
import { api, ApiError } from "../../api/client";
import { useAction } from "../../ui/Action";
import { withoutRows } from "./csvRows";
import { findingPlace, importChoice } from "./importPlan";
import { tablePath } from "./paths";
import type { ImportReport } from "./types";

type Mode = "merge" | "replace";

async function sendImport(table: string, text: string, mode: Mode, dryRun: boolean): Promise<ImportReport> {
  try {
    return await api.post<ImportReport>(tablePath(table, `/import?mode=${mode}&dry_run=${dryRun}`), text, { bodyType: "text/csv" });
  } catch (err) {
    // A file with problems answers 422 with the same report.
    if (err instanceof ApiError && err.status === 422 && err.body && typeof err.body === "object" && "errors" in err.body) return err.body as ImportReport;
    throw err;
  }
}

function Counts({ report }: { report: ImportReport }) {
  const would = report.dry_run ? "would be " : "";
  return (
    <p id="import-counts">
      {report.rows} rows {report.dry_run ? "can be imported" : "imported"}: {report.created} {would}new, {report.updated} {would}updated
      {report.mode === "replace" ? `, ${report.deleted} ${would}removed` : ""}.
    </p>
  );
}

export function ImportPanel({ table, onImported }: { table: string; onImported: () => void }) {
  const [text, setText] = useState("");
  const [fileName, setFileName] = useState("");
  const [mode, setMode] = useState<Mode>("merge");
  const [checked, setChecked] = useState<ImportReport | null>(null);
  const [done, setDone] = useState<{ report: ImportReport; skipped: number } | null>(null);
  const { busy, error, perform } = useAction("import the file");

  const check = () =>
    perform(async () => {
      setDone(null);
      setChecked(await sendImport(table, text, mode, true));
    });
  const apply = (body: string, skipped: number) =>
    perform(async () => {
      const report = await sendImport(table, body, mode, false);
      setChecked(null);
      setDone({ report, skipped });
      if (report.ok) onImported();
    });
  const choice = checked ? importChoice(checked) : null;

  return (
    <div id="lookup-import" className="lookup-panel">
      <h4>Import a CSV file</h4>
      <p className="muted">
        The first row names the columns; the column named key (else the first) holds the keys. Merge adds and updates rows and keeps the others;
        replace makes the table hold exactly the file.
      </p>
      <div className="toolbar">
        <input
          type="file"
          id="import-file"
          accept=".csv,text/csv,text/plain"
          onChange={async (e) => {
            const file = e.target.files?.[0];
            setChecked(null);
            setDone(null);
            setFileName(file?.name ?? "");
            setText(file ? await file.text() : "");
          }}
        />
        <select id="import-mode" value={mode} onChange={(e) => (setMode(e.target.value as Mode), setChecked(null))}>
          <option value="merge">merge into the table</option>
          <option value="replace">replace the table's entries</option>
        </select>
        <button type="button" id="import-check" disabled={busy || text === ""} onClick={() => void check()}>
          Check the file
        </button>
        {error && (
          <span className="error" role="alert">
            {error}
          </span>
        )}
      </div>
      {checked && choice && (
        <div id="import-report">
          <p>
            <strong>{fileName || "The file"}</strong> {checked.ok ? "is ready to import." : `has ${checked.errors.length} problem(s).`}
          </p>
          {checked.ok && <Counts report={checked} />}
          {checked.errors.length > 0 && (
            <ul id="import-errors" className="error-list">
              {checked.errors.map((f, i) => (
                <li key={i} data-line={f.line}>
                  {findingPlace(f.line)}: {f.message}
                </li>
              ))}
            </ul>
          )}
          {choice.kind === "apply" && (
            <button type="button" id="import-apply" disabled={busy} onClick={() => void apply(text, 0)}>
              Import
            </button>
          )}
          {choice.kind === "rest" &&
            (() => {
              const rest = withoutRows(text, choice.skipped);
              return (
                <button type="button" id="import-rest" disabled={busy} onClick={() => void apply(rest.text, choice.skipped.size)}>
                  Import the other {rest.kept} rows, leaving out {choice.skipped.size}
                </button>
              );
            })()}
          {choice.kind === "fix" && <p className="muted">{choice.why}</p>}
        </div>
      )}
      {done && (
        <div id="import-done">
          {done.report.ok ? (
            <>
              <Counts report={done.report} />
              {done.skipped > 0 && <p>{done.skipped} row(s) with problems were left out; correct them and import them again.</p>}
            </>
          ) : (
            <ul className="error-list">
              {done.report.errors.map((f, i) => (
                <li key={i}>
                  {findingPlace(f.line)}: {f.message}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
