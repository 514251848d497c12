// Insight: how each flow meets its service level, the incidents still open,
// and the month's service report with the alerts it logged. Operators send
// a test alert to check the alert channels reach someone.
import { useEffect, useState } from "react";
import { api } from "../../api/client";
import { Action } from "../../ui/Action";
import { describeError } from "../../ui/errors";
import { RoleGate } from "../../ui/RoleGate";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime, zoneTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { saveText } from "../audit/download";
import { incidentsOf, percent, RANGES, sortedFlows, STATE_WORDS, targetWords, testAlertWords } from "./insight";
import type { MonthlyReport, ReportMonths, SlaHealth, TestAlertReply } from "./types";
import "./insight.css";

function SlaPanel() {
  const [range, setRange] = useState<string>("24h");
  const health = useApi<SlaHealth>(`/api/health/sla?range=${range}`, 30_000);
  return (
    <>
      <h3>Service levels</h3>
      <label>
        Over the last{" "}
        <select id="sla-range" value={range} onChange={(e) => setRange(e.target.value)}>
          {RANGES.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
      </label>
      <AsyncView loaded={health} what="the service levels" isEmpty={(h) => h.flows.length === 0} empty="No flow has handled a request in this time, and none has a target.">
        {(h) => (
          <>
            <Table
              id="sla-flows"
              rowKey={(f) => f.key}
              rows={sortedFlows(h.flows)}
              columns={[
                { title: "Flow", cell: (f) => f.name },
                { title: "State", cell: (f) => <span className={f.state === "breach" ? "error" : ""}>{STATE_WORDS[f.state] ?? f.state}</span> },
                { title: "Available", cell: (f) => percent(f.availability) },
                { title: "95 % within", cell: (f) => `${Math.round(f.p95_ms)} ms` },
                { title: "Requests", cell: (f) => f.requests },
                { title: "Errors", cell: (f) => f.errors },
                { title: "Target", cell: (f) => targetWords(f.sla) },
                { title: "Open incidents", cell: (f) => incidentsOf(f, h.incidents_open).length || "" },
              ]}
            />
            <h4>Open incidents</h4>
            {h.incidents_open.length === 0 ? (
              <p className="empty muted" id="sla-no-incidents">
                No incident is open.
              </p>
            ) : (
              <Table
                id="sla-incidents"
                rowKey={(i) => String(i.id)}
                rows={h.incidents_open}
                columns={[
                  { title: "Flow", cell: (i) => i.name },
                  { title: "What", cell: (i) => i.metric },
                  { title: "Detail", cell: (i) => i.detail },
                  { title: "Since", cell: (i) => localTime(i.opened_at) },
                ]}
              />
            )}
          </>
        )}
      </AsyncView>
    </>
  );
}

// The report as the mail shows it, in a frame that runs nothing.
function ReportPreview({ month }: { month: string }) {
  const [html, setHtml] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setHtml(null);
    setError(null);
    api
      .get<string>(`/api/reports/monthly?month=${encodeURIComponent(month)}&format=html`, { accept: "text/html", raw: true })
      .then((text) => current && setHtml(text))
      .catch((err) => current && setError(describeError(err, "load the report preview")));
    return () => {
      current = false;
    };
  }, [month]);
  if (error)
    return (
      <p className="error" role="alert">
        {error}
      </p>
    );
  if (html === null) return <p className="muted loading">Loading the report preview…</p>;
  return <iframe id="report-preview" title={`Service report ${month}`} sandbox="" srcDoc={html} />;
}

function MonthPanel() {
  const months = useApi<ReportMonths>("/api/reports/months");
  const [month, setMonth] = useState<string | null>(null);
  const shown = month ?? months.data?.months[0] ?? null;
  const report = useApi<MonthlyReport>(shown ? `/api/reports/monthly?month=${encodeURIComponent(shown)}` : null, 60_000);
  return (
    <>
      <h3>Monthly service report</h3>
      <AsyncView loaded={months} what="the report months">
        {(m) => (
          <div className="toolbar">
            <label>
              Month{" "}
              <select id="report-month" value={shown ?? ""} onChange={(e) => setMonth(e.target.value)}>
                {m.months.map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
            </label>
            <span className="muted">times in {m.timezone}</span>
            {shown &&
              m.csv_parts.map((part) => (
                <Action key={part} className="secondary" label={`${part} CSV`} doing={`download the ${part} CSV`} run={async () => {
                  const text = await api.get<string>(`/api/reports/monthly?month=${encodeURIComponent(shown)}&format=csv&part=${encodeURIComponent(part)}`, { accept: "text/csv", raw: true });
                  saveText(text, `service-report-${shown}-${part}.csv`, "text/csv");
                }} />
              ))}
          </div>
        )}
      </AsyncView>
      {shown && (
        <AsyncView loaded={report} what="the monthly report">
          {(r) => (
            <>
              <p id="report-totals">
                {r.partial ? "So far this month: " : ""}
                {r.totals.requests} requests, {r.totals.errors} errors, {percent(r.totals.availability)} available; {r.totals.flows_met} of {r.totals.flows_with_target} flows with a
                target met it; {r.totals.breaches} breaches.
              </p>
              <h4>Alerts logged this month</h4>
              {r.incidents.length === 0 ? (
                <p className="empty muted" id="report-no-alerts">
                  No alert was logged this month.
                </p>
              ) : (
                <Table
                  id="report-alerts"
                  rowKey={(a) => `${a.ts}/${a.kind}/${a.title}`}
                  rows={r.incidents}
                  columns={[
                    { title: "When", cell: (a) => zoneTime(a.ts, r.timezone) },
                    { title: "Severity", cell: (a) => a.severity },
                    { title: "Kind", cell: (a) => a.kind },
                    { title: "Alert", cell: (a) => a.title },
                    { title: "Message", cell: (a) => a.message },
                  ]}
                />
              )}
              <h4>Preview</h4>
              <ReportPreview month={r.month} />
            </>
          )}
        </AsyncView>
      )}
    </>
  );
}

function TestAlert() {
  const [result, setResult] = useState<TestAlertReply | null>(null);
  return (
    <div id="test-alert">
      <Action id="test-alert-send" label="Send test alert" doing="send a test alert" run={async () => {
        setResult(null);
        setResult(await api.post<TestAlertReply>("/api/obs/test"));
      }} />
      {result && (
        <p id="test-alert-result" className={result.ok ? "notice" : "error"} role="status">
          {testAlertWords(result)}
        </p>
      )}
    </div>
  );
}

export default function Insight() {
  return (
    <section id="insight-screen">
      <h2 id="insight">Insight and alerts</h2>
      <p className="muted">How reliably each flow serves its requests, what is wrong right now, and the month's service report.</p>
      <SlaPanel />
      <h3>Alerts</h3>
      <RoleGate role="operator" doing="send a test alert">
        <TestAlert />
      </RoleGate>
      <MonthPanel />
    </section>
  );
}
