// The job log, newest first, for every printer or one.
import { useEffect, useState } from "react";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import type { PrinterJob, PrinterView } from "./types";

const LIMIT = 50;
const POLL_MS = 5000;

function fieldsText(fields: PrinterJob["fields"]): string {
  if (!fields) return "";
  return Object.entries(fields)
    .map(([k, v]) => `${k}=${v}`)
    .join(", ");
}

export function JobLog({ printers, refresh }: { printers: PrinterView[]; refresh: number }) {
  const [printer, setPrinter] = useState("");
  const query = new URLSearchParams({ limit: String(LIMIT) });
  if (printer) query.set("printer", printer);
  const jobs = useApi<{ jobs: PrinterJob[] }>(`/api/printers/jobs?${query}`, POLL_MS);
  const { reload } = jobs;
  // A manual job has run: show it without waiting for the next refresh.
  useEffect(() => {
    if (refresh) void reload();
  }, [refresh, reload]);
  return (
    <section id="printer-jobs">
      <div className="toolbar">
        <h3>Job log</h3>
        <label>
          Printer{" "}
          <select id="jobs-printer" value={printer} onChange={(e) => setPrinter(e.target.value)}>
            <option value="">all printers</option>
            {printers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.id}
              </option>
            ))}
          </select>
        </label>
        <span className="muted">the latest {LIMIT}, newest first</span>
      </div>
      <AsyncView loaded={jobs} what="the job log" isEmpty={(d) => d.jobs.length === 0} empty="No jobs have run yet.">
        {(d) => (
          <Table
            id="job-log"
            rowKey={(j) => String(j.id)}
            rows={d.jobs}
            columns={[
              { title: "#", cell: (j) => j.id },
              { title: "When", cell: (j) => localTime(j.ts) },
              { title: "Printer", cell: (j) => j.printer_id },
              { title: "Started by", cell: (j) => (j.source === "api" ? "hand (dashboard/API)" : j.invocation_id !== null ? `flow run ${j.invocation_id}` : j.source) },
              { title: "Message", cell: (j) => j.message },
              { title: "Fields", cell: (j) => fieldsText(j.fields) },
              { title: "Counter", cell: (j) => j.counter },
              { title: "Result", cell: (j) => <span className={j.status === "ok" ? undefined : "error"}>{j.status}</span> },
              { title: "Details", cell: (j) => j.detail },
              { title: "Confirmation", cell: (j) => j.confirmation },
              { title: "Took", cell: (j) => `${j.duration_ms} ms` },
            ]}
          />
        )}
      </AsyncView>
    </section>
  );
}
