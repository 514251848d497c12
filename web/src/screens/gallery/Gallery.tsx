// The example gallery of the flow designer: cards grouped Plant, Business
// and Both with how each runs, its purpose, node types and needs; an opened
// example is answered, rendered, previewed and inserted into the shared
// draft.
import { useState } from "react";
import { Link } from "../../app/router";
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { useCollab } from "../designer/collab/useCollab";
import { ExamplePanel } from "./ExamplePanel";
import { byAudience, RUN_WORDS } from "./gallery";
import type { ExampleEntry, ExampleList } from "./types";
import "./gallery.css";

function needsWords(e: ExampleEntry): string {
  const n = e.needs;
  return [...n.sources, ...n.env, ...n.mocks.map((m) => `mock ${m}`)].filter(Boolean).join("; ");
}

export default function Gallery() {
  const { me } = useSession();
  const canInsert = hasRole(me, "editor");
  const list = useApi<ExampleList>("/api/examples");
  // Secret names are for administrators to list; others type the name.
  const secrets = useApi<{ local: { items: { name: string }[] } }>(hasRole(me, "admin") ? "/api/secrets" : null);
  const printers = useApi<{ printers: { id: string }[] }>("/api/printers");
  const collab = useCollab();
  const [open, setOpen] = useState<ExampleEntry | null>(null);
  return (
    <section id="gallery-screen">
      <h2 id="gallery">Example gallery</h2>
      <p className="muted">
        Examples go into the shared draft of the <Link to="/flows">flow designer</Link>; deploy them there. Nothing here is deployed.
      </p>
      {open && canInsert && (
        <ExamplePanel
          key={open.id}
          example={open}
          mockAvailable={list.data?.mock_available ?? false}
          collab={collab}
          secrets={secrets.data ? secrets.data.local.items.map((s) => s.name) : null}
          printers={(printers.data?.printers ?? []).map((p) => p.id)}
          onClose={() => setOpen(null)}
        />
      )}
      <AsyncView loaded={list} what="the examples" isEmpty={(d) => d.examples.length === 0}>
        {(d) =>
          byAudience(d.examples).map((g) => (
            <div className="gallery-group" key={g.title}>
              <h3>{g.title}</h3>
              <div className="gallery-cards">
                {g.examples.map((e) => (
                  <div className="gallery-card" key={e.id} id={`gallery-card-${e.id}`}>
                    <h4>{e.title}</h4>
                    <span className={`badge ${e.runs.mode === "setup" ? "degraded" : "ok"}`}>{RUN_WORDS[e.runs.mode] ?? e.runs.mode}</span>
                    <span>{e.purpose}</span>
                    <span className="gallery-types">{e.node_types.join(", ")}</span>
                    {needsWords(e) && <span className="muted">{`Needs: ${needsWords(e)}`}</span>}
                    {e.needs.config && (
                      <details>
                        <summary className="muted">Configuration it needs</summary>
                        <pre className="gallery-json">{e.needs.config}</pre>
                      </details>
                    )}
                    {e.package && <span className="muted">{`From the package ${e.package}`}</span>}
                    {canInsert && (
                      <button type="button" className="secondary" id={`gallery-open-${e.id}`} onClick={() => setOpen(e)}>
                        Use this example
                      </button>
                    )}
                  </div>
                ))}
              </div>
            </div>
          ))
        }
      </AsyncView>
    </section>
  );
}
