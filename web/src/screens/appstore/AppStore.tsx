// Apps: editors see every app with its draft state and edit, preview and
// publish it here; everybody else sees the published apps they may open.
import { useState } from "react";
import { seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { AppEditor } from "./AppEditor";
import { NEW_APP } from "./editing";
import type { AppSummary } from "./types";
import "./appstore.css";

type Open = { id: string } | { id: null; text: string } | null;

export default function AppStore() {
  const { me } = useSession();
  const canEdit = hasRole(me, "editor");
  const list = useApi<{ apps: AppSummary[] }>("/api/apps");
  const [open, setOpen] = useState<Open>(null);
  return (
    <section id="appstore-screen">
      <h2 id="appstore">Apps</h2>
      {canEdit && !open && (
        <div className="toolbar">
          <button type="button" id="app-new" onClick={() => setOpen({ id: null, text: NEW_APP })}>
            New app
          </button>
        </div>
      )}
      <AsyncView loaded={list} what="the apps" isEmpty={(d) => d.apps.length === 0} empty={canEdit ? "No apps yet." : "No published apps are open to you."}>
        {(d) => (
          <Table
            id="app-list"
            rowKey={(a) => a.id}
            rows={d.apps}
            columns={[
              { title: "App", cell: (a) => <a href={`/apps/${seg(a.slug)}`}>{a.title || a.id}</a> },
              { title: "Description", cell: (a) => a.description },
              ...(canEdit
                ? [
                    { title: "Id", cell: (a: AppSummary) => a.id },
                    {
                      title: "State",
                      cell: (a: AppSummary) => (
                        <span id={`app-state-${a.id}`}>
                          {a.published ? `published (revision ${a.published_rev})` : "draft only"}
                          {a.published && a.dirty ? "; the draft has unpublished changes" : ""}
                        </span>
                      ),
                    },
                    { title: "Changed", cell: (a: AppSummary) => `${localTime(a.updated_at)} by ${a.updated_by}` },
                    {
                      title: "",
                      cell: (a: AppSummary) => (
                        <button type="button" className="secondary" id={`app-open-${a.id}`} onClick={() => setOpen({ id: a.id })}>
                          Edit
                        </button>
                      ),
                    },
                  ]
                : []),
            ]}
          />
        )}
      </AsyncView>
      {canEdit && open && (
        <AppEditor
          key={open.id ?? "new"}
          id={open.id}
          initialText={open.id === null ? open.text : undefined}
          onChanged={() => void list.reload()}
          onClosed={() => setOpen(null)}
        />
      )}
    </section>
  );
}
