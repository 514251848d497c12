// The recorded calls of the mock services, newest first: refreshed on
// request, filtered by service, cleared by an operator.
import { useState } from "react";
import { api } from "../../api/client";
import { useAction } from "../../ui/Action";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { callsPath } from "./mocks";
import type { MockCall } from "./types";

export function CallLog({ services, canClear, onCleared }: { services: string[]; canClear: boolean; onCleared: () => void }) {
  const [service, setService] = useState("");
  const calls = useApi<{ calls: MockCall[] }>(callsPath(service));
  const [asking, setAsking] = useState(false);
  const clear = useAction("clear the call log");
  const doClear = () => {
    setAsking(false);
    void clear.perform(async () => {
      await api.del(service ? `/api/mocks/calls?service=${encodeURIComponent(service)}` : "/api/mocks/calls");
      await calls.reload();
      onCleared();
    });
  };
  return (
    <section id="mock-calls">
      <h3>Call log</h3>
      <div className="toolbar">
        <label>
          Service{" "}
          <select id="mock-calls-service" value={service} onChange={(e) => setService(e.target.value)}>
            <option value="">all services</option>
            {services.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="secondary" id="mock-calls-refresh" onClick={() => void calls.reload()}>
          Refresh
        </button>
        {canClear && (
          <button type="button" className="secondary" id="mock-calls-clear" disabled={clear.busy} onClick={() => setAsking(true)}>
            Clear
          </button>
        )}
        {clear.error && <span className="error">{clear.error}</span>}
      </div>
      <AsyncView loaded={calls} what="the call log" isEmpty={(d) => d.calls.length === 0} empty="No calls recorded.">
        {(d) => (
          <Table
            id="mock-call-list"
            rowKey={(c) => String(c.id)}
            rows={d.calls}
            columns={[
              { title: "At", cell: (c) => localTime(c.at) },
              { title: "Service", cell: (c) => c.service },
              { title: "Request", cell: (c) => `${c.method} ${c.path}${c.query ? `?${c.query}` : ""}` },
              { title: "Endpoint", cell: (c) => c.endpoint ?? "no endpoint matched" },
              { title: "Call", cell: (c) => c.call_number },
              { title: "Status", cell: (c) => `${c.status}${c.fault ? ` (${c.fault} fault)` : ""}` },
              { title: "Node", cell: (c) => c.node },
              { title: "Request body", cell: (c) => <span className="mock-call-body">{c.request_body}</span> },
              { title: "Answer", cell: (c) => <span className="mock-call-body">{c.response_body}</span> },
              { title: "Took", cell: (c) => `${c.duration_ms} ms` },
            ]}
          />
        )}
      </AsyncView>
      {asking && (
        <ConfirmDialog title="Clear the call log?" confirmLabel="Clear" danger onConfirm={doClear} onCancel={() => setAsking(false)}>
          {service ? `Every recorded call of ${service} is removed.` : "Every recorded call of every service is removed."} The call counters stay.
        </ConfirmDialog>
      )}
    </section>
  );
}
