// Mock services: each service with its endpoints and counters, reset and
// edited or deleted (file services only, never in a protected environment),
// and the log of the calls they answered.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { useAction } from "../../ui/Action";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { CallLog } from "./CallLog";
import { DefinitionEditor } from "./DefinitionEditor";
import { CALL_LOG_NAME, endpointWords, NEW_SERVICE } from "./mocks";
import type { MockList, MockServiceEntry } from "./types";
import "./mocks.css";

type Editing = { name?: string; text: string } | null;

export default function Mocks() {
  const { me } = useSession();
  const canEdit = hasRole(me, "editor");
  const canOperate = hasRole(me, "operator");
  const list = useApi<MockList>("/api/mocks");
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const act = useAction("change the mock service");

  const reset = (name: string) => void act.perform(async () => {
    await api.post(`/api/mocks/${seg(name)}/reset`);
    await list.reload();
  });
  const remove = (name: string) => {
    setDeleting(null);
    void act.perform(async () => {
      await api.del(`/api/mocks/${seg(name)}`);
      await list.reload();
    });
  };

  return (
    <section id="mocks-screen">
      <h2 id="mocks">Mock services</h2>
      <AsyncView loaded={list} what="the mock services">
        {(d) => {
          const changeable = canEdit && d.protected === null;
          return (
            <>
              {d.protected !== null && (
                <p className="muted" id="mocks-protected">
                  {`Mock services cannot be created, changed or deleted in the protected environment '${d.protected}'.`}
                </p>
              )}
              {changeable && !editing && (
                <div className="toolbar">
                  <button type="button" id="mock-new" onClick={() => setEditing({ text: NEW_SERVICE })}>
                    New mock service
                  </button>
                </div>
              )}
              {editing && (
                <DefinitionEditor
                  name={editing.name}
                  initial={editing.text}
                  onClose={() => setEditing(null)}
                  onSaved={() => {
                    setEditing(null);
                    void list.reload();
                  }}
                />
              )}
              {act.error && (
                <p className="error" role="alert" id="mocks-error">
                  {act.error}
                </p>
              )}
              {d.services.length === 0 && <p className="empty muted">No mock services are defined.</p>}
              {d.services.map((s) => (
                <ServiceCard
                  key={s.name}
                  service={s}
                  canEdit={changeable && s.origin === "file"}
                  canReset={canOperate}
                  busy={act.busy}
                  onReset={() => reset(s.name)}
                  onEdit={() => setEditing({ name: s.name, text: JSON.stringify(s.definition, null, 2) })}
                  onDelete={() => setDeleting(s.name)}
                />
              ))}
              <CallLog services={d.services.map((s) => s.name)} canClear={canOperate} onCleared={() => void list.reload()} />
            </>
          );
        }}
      </AsyncView>
      {deleting && (
        <ConfirmDialog title={`Delete the mock service ${deleting}?`} confirmLabel="Delete" danger onConfirm={() => remove(deleting)} onCancel={() => setDeleting(null)}>
          Its definition is removed from mocks.json and its counters are dropped; callers get no answer from it any more.
        </ConfirmDialog>
      )}
    </section>
  );
}

function ServiceCard({
  service: s,
  canEdit,
  canReset,
  busy,
  onReset,
  onEdit,
  onDelete,
}: {
  service: MockServiceEntry;
  canEdit: boolean;
  canReset: boolean;
  busy: boolean;
  onReset: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  // Its address is the call log's, so an edit or a delete would not reach it.
  const unreachable = canEdit && s.name === CALL_LOG_NAME;
  return (
    <div className="mock-service" id={`mock-service-${s.name}`}>
      <h3>
        {s.name} <span className="badge ok">{s.origin === "flow" ? "from the deployed flow" : "mocks.json"}</span> {s.public && <span className="badge degraded">public: answers without a token</span>}
      </h3>
      {s.description && <p className="muted">{s.description}</p>}
      <p className="muted">
        <span id={`mock-calls-${s.name}`}>{s.calls}</span> recorded call(s); answers under <code>/mock/{s.name}</code>
        {s.origin === "flow" && "; changes only when the flow is deployed"}
      </p>
      <Table
        rowKey={(e) => String(e.key)}
        rows={s.endpoints.map((e, i) => ({ ...e, key: i }))}
        columns={[
          { title: "Endpoint", cell: (e) => e.label },
          { title: "Method", cell: (e) => e.method },
          { title: "Path", cell: (e) => e.path },
          { title: "Answers", cell: (e) => endpointWords(e) },
          { title: "Calls", cell: (e) => <span className="mock-endpoint-calls">{e.calls}</span> },
        ]}
      />
      <div className="toolbar">
        {canReset && (
          <button type="button" className="secondary" id={`mock-reset-${s.name}`} disabled={busy} onClick={onReset}>
            Reset counters
          </button>
        )}
        {unreachable && (
          <span className="muted" id={`mock-unreachable-${s.name}`}>
            {`The dashboard cannot edit or delete a service named '${CALL_LOG_NAME}'; rename it in mocks.json.`}
          </span>
        )}
        {canEdit && !unreachable && (
          <>
            <button type="button" className="secondary" id={`mock-edit-${s.name}`} onClick={onEdit}>
              Edit as JSON
            </button>
            <button type="button" className="danger" id={`mock-delete-${s.name}`} disabled={busy} onClick={onDelete}>
              Delete
            </button>
          </>
        )}
      </div>
    </div>
  );
}
