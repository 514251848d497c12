// The stored business events, newest first, filtered by type, subject,
// correlation, source and business time.
import { useState } from "react";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { EventRows } from "./EventRows";
import { logQuery, NO_FILTERS, type LogFilters } from "./query";
import type { EventLogReply } from "./types";

const LIMITS = [100, 250, 500];

export function EventLog({ types }: { types: string[] }) {
  const [form, setForm] = useState<LogFilters>(NO_FILTERS);
  const [applied, setApplied] = useState<LogFilters>(NO_FILTERS);
  const log = useApi<EventLogReply>(`/api/events/log${logQuery(applied)}`);
  const text = (key: "subject" | "correlation_id" | "source", label: string) => (
    <label>
      {label} <input id={`log-${key}`} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );
  return (
    <>
      <form
        className="event-filters"
        id="log-filters"
        onSubmit={(e) => {
          e.preventDefault();
          setApplied(form);
        }}
      >
        <label>
          Type{" "}
          <select id="log-type" value={form.type} onChange={(e) => setForm({ ...form, type: e.target.value })}>
            <option value="">any</option>
            {types.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </label>
        {text("subject", "Subject")}
        {text("correlation_id", "Correlation")}
        {text("source", "Source")}
        <label>
          From <input id="log-from" type="datetime-local" value={form.from} onChange={(e) => setForm({ ...form, from: e.target.value })} />
        </label>
        <label>
          To <input id="log-to" type="datetime-local" value={form.to} onChange={(e) => setForm({ ...form, to: e.target.value })} />
        </label>
        <label>
          At most{" "}
          <select id="log-limit" value={form.limit} onChange={(e) => setForm({ ...form, limit: Number(e.target.value) })}>
            {LIMITS.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" id="log-apply">
          Show
        </button>
        <button type="button" className="secondary" id="log-refresh" onClick={() => void log.reload()}>
          Refresh
        </button>
      </form>
      <p className="muted">Events are kept here when a flow delivers them to storage; the times are the business times of the events.</p>
      <AsyncView loaded={log} what="the event log" isEmpty={(l) => l.events.length === 0} empty="No stored event matches these filters.">
        {(l) => <EventRows id="event-log" events={l.events} />}
      </AsyncView>
    </>
  );
}
