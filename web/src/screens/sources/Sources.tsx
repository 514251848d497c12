// The sources the running service reads: every adapter's sources with their
// state, a form that adds one without a restart, Inject for the inject
// sources, and Remove for those added here.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { Action } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { localTime } from "../../ui/time";
import { AddSourceForm } from "./AddSourceForm";
import { FeedsCell, FlowSources } from "./FlowSources";
import { flowFeeds, nodesFor } from "./flowFeeds";
import type { FlowDocument } from "../designer/model";
import type { SourceOutcome, SourceRow, SourcesReply } from "./types";
import "./sources.css";

const POLL_MS = 3000;

// The service answers refusals with 200 and `ok` false.
async function outcomeOf(call: Promise<SourceOutcome>, refused: (o: SourceOutcome) => string): Promise<SourceOutcome> {
  const outcome = await call;
  if (!outcome.ok) throw new Error(refused(outcome));
  return outcome;
}

export default function Sources() {
  const { me } = useSession();
  const canEdit = hasRole(me, "editor");
  const canInject = hasRole(me, "operator");
  const list = useApi<SourcesReply>("/api/sources", POLL_MS);
  const live = useApi<{ flow: FlowDocument; version: number }>("/api/flow", POLL_MS * 5);
  const feeds = flowFeeds(live.data?.flow);
  const [notice, setNotice] = useState("");

  const inject = async (row: SourceRow) => {
    await outcomeOf(api.post<SourceOutcome>(`/api/sources/${seg(row.key)}/inject`), (o) => o.error ?? "refused");
    setNotice(`Sent the record of ${row.key} into the flows.`);
    await list.reload();
  };

  const remove = async (row: SourceRow) => {
    await outcomeOf(
      api.del<SourceOutcome>(`/api/sources/${seg(row.key)}`),
      () => "only sources added on this screen can be removed; sources of the configuration file stay until the file is changed",
    );
    setNotice(`Stopped and removed ${row.key}.`);
    await list.reload();
  };

  return (
    <section className="sources-screen">
      <h2 id="sources">Sources</h2>
      <p className="muted">
        Every source the service reads from, refreshed every few seconds. Sources added here start at once and
        are started again after a restart.
      </p>
      {notice && (
        <p id="sources-notice" className="notice" role="status">
          {notice}
        </p>
      )}
      <AsyncView loaded={list} what="the sources" isEmpty={(d) => d.sources.length === 0} empty={
          feeds.length > 0
            ? "No source was added here or in the configuration; the live flow's own sources are listed below."
            : "No source is running yet. Add one below."
        }>
        {(d) => (
          <Table
            id="sources-table"
            rowKey={(r) => r.key}
            rows={d.sources}
            columns={[
              { title: "Source", cell: (r) => <span id={`source-${r.key}`}>{r.key}</span> },
              { title: "Kind", cell: (r) => r.source },
              { title: "Feeds flow node", cell: (r) => (live.data ? <FeedsCell nodes={nodesFor(feeds, r.key)} sourceKey={r.key} /> : null) },
              {
                title: "Connected",
                cell: (r) => <span className={`badge ${r.connected ? "ok" : "degraded"}`}>{r.connected ? "yes" : "no"}</span>,
              },
              { title: "Last read", cell: (r) => <span id={`last-read-${r.key}`}>{localTime(r.last_read)}</span> },
              { title: "Values read", cell: (r) => <span id={`values-read-${r.key}`}>{r.data_points}</span> },
              { title: "Last error", cell: (r) => (r.last_error ? <span className="error">{r.last_error}</span> : null) },
              {
                title: "",
                cell: (r) => (
                  <span className="row-actions">
                    {r.source === "inject" && canInject && (
                      <Action id={`inject-${r.key}`} label="Inject" doing={`inject ${r.key}`} run={() => inject(r)} />
                    )}
                    {canEdit && r.runtime && (
                      <Action
                        id={`remove-${r.key}`}
                        label="Remove"
                        className="danger"
                        doing={`remove ${r.key}`}
                        confirm={`Stop and remove the source ${r.key}? It is not started again after a restart.`}
                        run={() => remove(r)}
                      />
                    )}
                  </span>
                ),
              },
            ]}
          />
        )}
      </AsyncView>
      <FlowSources feeds={feeds} version={live.data?.version ?? null} />
      {canEdit ? (
        <AddSourceForm
          onAdded={(o) => {
            setNotice(`Added ${o.key}${o.connected ? "; it is connected" : "; it is not connected yet"}.`);
            void list.reload();
          }}
        />
      ) : (
        <p className="muted">Adding and removing sources needs the editor role.</p>
      )}
    </section>
  );
}
