// The printers with their link, proof of print, job counts and last job;
// an operator can ask one for its live status.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { describeError } from "../../ui/errors";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import type { PrinterView, Transport } from "./types";

const CONFIRM_WORDS: Record<PrinterView["confirms"], string> = {
  none: "none",
  sent: "sent to the printer",
  acked: "acknowledged by the printer",
  printed: "reported printed",
};

function linkText(t: Transport): string {
  return t.kind === "tcp" ? `network ${t.host}:${t.port}` : `serial ${t.path}${t.baud ? ` at ${t.baud} baud` : ""}`;
}

function statusText(status: unknown): string {
  if (status === null || typeof status !== "object") return String(status);
  return Object.entries(status as Record<string, unknown>)
    .map(([k, v]) => `${k}: ${typeof v === "object" ? JSON.stringify(v) : String(v)}`)
    .join(", ");
}

type Answer = { text: string; failed: boolean };

export function PrinterTable({ printers, canAsk }: { printers: PrinterView[]; canAsk: boolean }) {
  const [answers, setAnswers] = useState<Record<string, Answer>>({});
  const [asking, setAsking] = useState<string | null>(null);

  const ask = async (id: string) => {
    setAsking(id);
    try {
      const reply = await api.post<{ status: unknown }>(`/api/printers/${seg(id)}/status`);
      setAnswers((a) => ({ ...a, [id]: { text: statusText(reply.status), failed: false } }));
    } catch (err) {
      setAnswers((a) => ({ ...a, [id]: { text: describeError(err, "ask the printer"), failed: true } }));
    } finally {
      setAsking(null);
    }
  };

  return (
    <Table
      id="printer-list"
      rowKey={(p) => p.id}
      rows={printers}
      columns={[
        { title: "Printer", cell: (p) => (p.name ? `${p.name} (${p.id})` : p.id) },
        { title: "Line", cell: (p) => p.line },
        { title: "Kind", cell: (p) => p.protocol },
        { title: "Link", cell: (p) => linkText(p.transport) },
        {
          title: "State",
          cell: (p) => (
            <span id={`printer-state-${p.id}`} className={`badge ${p.enabled && p.connected ? "ok" : "degraded"}`}>
              {!p.enabled ? "switched off" : p.connected ? "connected" : "not connected"}
            </span>
          ),
        },
        { title: "Proof of print", cell: (p) => CONFIRM_WORDS[p.confirms] ?? p.confirms },
        { title: "Jobs ok / failed", cell: (p) => <span id={`printer-jobs-${p.id}`}>{`${p.jobs_ok} / ${p.jobs_failed}`}</span> },
        { title: "Last job", cell: (p) => (p.last_job ? `${localTime(p.last_job.ts)}: ${p.last_job.status}${p.last_job.detail ? ` (${p.last_job.detail})` : ""}` : "none yet") },
        { title: "Defined in", cell: (p) => (p.origin === "runtime" ? "the dashboard/API" : "the configuration file") },
        {
          title: "Live status",
          cell: (p) => (
            <div className="printer-status">
              {canAsk && p.enabled && (
                <button type="button" className="secondary" id={`printer-ask-${p.id}`} disabled={asking === p.id} onClick={() => void ask(p.id)}>
                  {asking === p.id ? "Asking…" : "Ask"}
                </button>
              )}
              {answers[p.id] && (
                <span id={`printer-answer-${p.id}`} className={answers[p.id].failed ? "error" : undefined}>
                  {answers[p.id].text}
                </span>
              )}
            </div>
          ),
        },
      ]}
    />
  );
}
