// The event types, and one type in full: its schema and example, the
// fields masked as personal data, the nodes that produce and consume it,
// and a check of a record against its schema.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { useAction } from "../../ui/Action";
import { Table } from "../../ui/Table";
import type { EventTypeView, NodeUsage, ValidateReply } from "./types";

const ORIGIN: Record<string, string> = { default: "shipped", custom: "added here", override: "shipped, changed here" };

function nodes(usages: NodeUsage[]): string {
  return usages.map((u) => `${u.node_label} (${u.flow_name})`).join(", ");
}

function CheckRecord({ type }: { type: string }) {
  const [text, setText] = useState("");
  const [result, setResult] = useState<ValidateReply | null>(null);
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const { busy, error, perform } = useAction("check the record");
  const check = () => {
    setResult(null);
    let record: unknown;
    try {
      record = JSON.parse(text);
    } catch (err) {
      setUnreadable(`This is not JSON: ${(err as Error).message}`);
      return;
    }
    setUnreadable(null);
    void perform(async () => setResult(await api.post<ValidateReply>(`/api/events/${seg(type)}/validate`, { record })));
  };
  return (
    <div id="event-check">
      <h4>Check a record</h4>
      <p className="muted">Paste a record (or a whole event) to see whether it fits this type, as a validate node would judge it.</p>
      <textarea id="event-check-record" rows={6} value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
      <div className="toolbar">
        <button type="button" id="event-check-run" disabled={busy || text.trim() === ""} onClick={check}>
          Check
        </button>
        {(error || unreadable) && (
          <span className="error" role="alert">
            {unreadable ?? error}
          </span>
        )}
      </div>
      {result && (
        <div id="event-check-result">
          {result.valid ? (
            <p className="fits">The record fits {type}.</p>
          ) : (
            <ul className="error-list">
              {result.errors.map((e, i) => (
                <li key={i}>
                  {e.path || "the record"}: {e.message}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}

function TypeDetail({ type }: { type: EventTypeView }) {
  return (
    <div id="event-type" className="event-panel">
      <h3 id="event-type-name">
        {type.title} <span className="muted">({type.name}, version {type.version})</span>
      </h3>
      <p>{type.description}</p>
      <p className="muted">
        Owner: {type.owner || "—"}. {type.object ? `About: ${type.object}. ` : ""}
        {ORIGIN[type.origin] ?? type.origin}.
      </p>
      <p id="event-type-sensitive">
        {type.sensitive_fields.length ? `Masked as personal data: ${type.sensitive_fields.join(", ")}.` : "No field is marked as personal data."}
      </p>
      <p>Produced by: {type.producers.length ? nodes(type.producers) : "no node of the running flow"}.</p>
      <p>Read by: {type.consumers.length ? nodes(type.consumers) : "no node of the running flow"}.</p>
      <h4>Schema of the data</h4>
      <pre id="event-type-schema">{JSON.stringify(type.schema, null, 2)}</pre>
      {type.example !== null && type.example !== undefined && (
        <>
          <h4>Example</h4>
          <pre id="event-type-example">{JSON.stringify(type.example, null, 2)}</pre>
        </>
      )}
      <CheckRecord key={type.name} type={type.name} />
    </div>
  );
}

export function Catalogue({ types }: { types: EventTypeView[] }) {
  const [open, setOpen] = useState<string | null>(null);
  const shown = types.find((t) => t.name === open) ?? null;
  return (
    <>
      <Table
        id="event-types"
        rowKey={(t) => t.name}
        rows={types}
        columns={[
          {
            title: "Event type",
            cell: (t) => (
              <button type="button" className="link" id={`event-open-${t.name}`} onClick={() => setOpen(t.name)}>
                {t.name}
              </button>
            ),
          },
          { title: "Title", cell: (t) => t.title },
          { title: "Version", cell: (t) => String(t.version) },
          { title: "Owner", cell: (t) => t.owner },
          { title: "Where from", cell: (t) => ORIGIN[t.origin] ?? t.origin },
          { title: "Produced by", cell: (t) => nodes(t.producers) },
          { title: "Read by", cell: (t) => nodes(t.consumers) },
        ]}
      />
      {shown && <TypeDetail type={shown} />}
    </>
  );
}
