// Line assurance for the line supervisor: how each line stands this shift
// (jobs printed, verified by a scan, unverified, rejects), the shift report
// as a file, and where a lot or a serial went.
import { useState } from "react";
import { api } from "../../api/client";
import { Action } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { saveText } from "../audit/download";
import { LINE_STATE, lineName, rateText, reportQuery, traceQuery } from "./board";
import type { BoardLine, JobsReply, LineBoard } from "./types";
import "./assurance.css";

const POLL_MS = 3000;

function LineCard({ line }: { line: BoardLine }) {
  const id = line.line ?? "none";
  return (
    <div className={`line-card ${line.status}`} id={`line-${id}`}>
      <h4>
        {lineName(line.line)} <span className="line-state">{LINE_STATE[line.status] ?? line.status}</span>
      </h4>
      <dl>
        <dt>Jobs</dt>
        <dd id={`line-${id}-jobs`}>{line.jobs}</dd>
        <dt>Verified</dt>
        <dd id={`line-${id}-verified`}>{line.verified}</dd>
        <dt>Unverified</dt>
        <dd id={`line-${id}-unverified`}>{line.unverified}</dd>
        <dt>Rejects</dt>
        <dd id={`line-${id}-failed`}>{line.failed}</dd>
        <dt>Waiting for a scan</dt>
        <dd>{line.pending}</dd>
        <dt>Scans of unknown codes</dt>
        <dd id={`line-${id}-unexpected`}>{line.unexpected_scans}</dd>
        <dt>Verified share</dt>
        <dd>{rateText(line.verification_rate)}</dd>
        <dt>Last hour</dt>
        <dd>{line.jobs_last_hour} jobs</dd>
      </dl>
      <p className="muted">
        {line.printers.map((p) => `${p.name ?? p.id} (${p.state}${p.lot ? `, lot ${p.lot}` : ""})`).join("; ") || "No printer."}
      </p>
    </div>
  );
}

function Report() {
  const [day, setDay] = useState("");
  const [shift, setShift] = useState("");
  const [line, setLine] = useState("");
  const download = async () => {
    const csv = await api.get<string>(`/api/assurance/report${reportQuery(day, shift, line, "csv")}`, { accept: "text/csv", raw: true });
    saveText(csv, `line-report${day ? `-${day}` : ""}.csv`, "text/csv;charset=utf-8");
  };
  const page = async () => {
    const html = await api.get<string>(`/api/assurance/report${reportQuery(day, shift, line, "html")}`, { accept: "text/html", raw: true });
    window.open(URL.createObjectURL(new Blob([html], { type: "text/html" })), "_blank");
  };
  return (
    <div className="assurance-panel" id="line-report">
      <h3>Line report</h3>
      <div className="toolbar">
        <label>
          Day <input type="date" id="report-day" value={day} onChange={(e) => setDay(e.target.value)} />
        </label>
        <label>
          Shift <input id="report-shift" value={shift} placeholder="the current one" onChange={(e) => setShift(e.target.value)} />
        </label>
        <label>
          Line <input id="report-line" value={line} placeholder="every line" onChange={(e) => setLine(e.target.value)} />
        </label>
        <Action id="report-csv" label="Download CSV" doing="download the line report" run={download} />
        <Action id="report-page" className="secondary" label="Open the printable page" doing="open the line report" run={page} />
      </div>
    </div>
  );
}

function Trace() {
  const [by, setBy] = useState<"lot" | "code">("lot");
  const [text, setText] = useState("");
  const [query, setQuery] = useState<string | null>(null);
  const jobs = useApi<JobsReply>(query === null ? null : `/api/traceability/jobs${query}`);
  return (
    <div className="assurance-panel" id="trace">
      <h3>Find a lot or a serial</h3>
      <form
        className="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          setQuery(traceQuery(by, text));
        }}
      >
        <select id="trace-by" value={by} onChange={(e) => setBy(e.target.value as "lot" | "code")}>
          <option value="lot">Lot</option>
          <option value="code">Serial (printed code)</option>
        </select>
        <input id="trace-text" value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit" id="trace-go" disabled={text.trim() === ""}>
          Find
        </button>
      </form>
      {query !== null && (
        <AsyncView loaded={jobs} what="the print jobs" isEmpty={(j) => j.jobs.length === 0} empty="No print job carries this.">
          {(j) => (
            <Table
              id="trace-jobs"
              rowKey={(job) => String(job.id)}
              rows={j.jobs}
              columns={[
                { title: "When", cell: (job) => localTime(job.ts) },
                { title: "Line", cell: (job) => job.line },
                { title: "Printer", cell: (job) => job.printer_id },
                { title: "Order", cell: (job) => job.order },
                { title: "Lot", cell: (job) => job.lot },
                { title: "Product", cell: (job) => job.product },
                { title: "Code", cell: (job) => job.code },
                { title: "Printed", cell: (job) => job.status },
                { title: "Verified", cell: (job) => `${job.verify_state}${job.verify_reason ? ` (${job.verify_reason})` : ""}` },
              ]}
            />
          )}
        </AsyncView>
      )}
    </div>
  );
}

export default function Assurance() {
  const board = useApi<LineBoard>("/api/assurance/board", POLL_MS);
  return (
    <section id="assurance-screen">
      <h2 id="assurance">Line assurance</h2>
      <AsyncView loaded={board} what="the line board" isEmpty={(b) => b.lines.length === 0} empty="No printing line is configured.">
        {(b) => (
          <>
            <p className="muted">
              {b.window.name} from {localTime(b.window.from)} to {localTime(b.window.to)}; updated {localTime(b.generated_at)}.
            </p>
            <div className="line-board" id="line-board">
              {b.lines.map((l) => (
                <LineCard key={l.line ?? ""} line={l} />
              ))}
            </div>
          </>
        )}
      </AsyncView>
      <Report />
      <Trace />
    </section>
  );
}
