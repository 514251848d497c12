// Security-event export: each collector the audit rows, alerts and log
// lines go to, how delivery goes and its last error (as the service words
// it, secrets already taken out); operators can send one test event.
import { useState } from "react";
import { api } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { Action } from "../../ui/Action";
import { Table } from "../../ui/Table";
import { localTimeOr } from "../../ui/time";
import { count } from "./Fact";
import type { SiemStatus, SiemTestReply } from "./types";

export function SiemPanel({ siem }: { siem: SiemStatus }) {
  const { me } = useSession();
  const [test, setTest] = useState<SiemTestReply | null>(null);
  if (!siem.enabled) return null;
  const streams = siem.streams;
  return (
    <section className="panel" id="siem-panel">
      <h3>Security event export</h3>
      {streams && (
        <p className="muted">
          Sends {[streams.audit && "audit entries", streams.alerts && "alerts", streams.logs && `log lines from ${streams.log_level} up`].filter(Boolean).join(", ") || "nothing"}
          {siem.host ? ` as ${siem.host}` : ""}.
        </p>
      )}
      <Table
        id="siem-sinks"
        rowKey={(k) => k.name}
        rows={siem.sinks}
        columns={[
          { title: "Collector", cell: (k) => `${k.name} (${k.kind})` },
          { title: "Takes", cell: (k) => k.streams.join(", ") },
          { title: "Sent", cell: (k) => count(k.sent) },
          { title: "Waiting", cell: (k) => count(k.queued) },
          { title: "Failed batches", cell: (k) => count(k.failed) },
          { title: "Lost", cell: (k) => count(k.dropped) },
          { title: "Last delivered", cell: (k) => localTimeOr(k.last_ok_at, "never") },
          { title: "Last error", cell: (k) => k.last_error },
        ]}
      />
      {hasRole(me, "operator") && (
        <div className="toolbar">
          <Action id="siem-test" label="Send a test event" doing="send a test event" run={async () => setTest(await api.post<SiemTestReply>("/api/siem/test"))} />
        </div>
      )}
      {test && (
        <ul id="siem-test-results">
          {test.results.map((r) => (
            <li key={r.sink} className={r.ok ? "" : "error"}>
              {r.sink}: {r.ok ? "delivered" : r.error}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
