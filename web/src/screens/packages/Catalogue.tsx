// The package catalogue: what it offers, what is installed of it and
// whether a newer version is listed; installing or upgrading starts with
// the inspection.
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { otherMembers, text } from "./packages";
import type { CatalogueEntry, CatalogueView } from "./types";

export function Catalogue({ canInstall, onInspect }: { canInstall: boolean; onInspect: (name: string) => void }) {
  const view = useApi<CatalogueView>("/api/packages/catalogue");
  return (
    <section className="pkg-panel" id="pkg-catalogue">
      <h3>Catalogue</h3>
      <AsyncView
        loaded={view}
        what="the package catalogue"
        isEmpty={(d) => d.offline || d.packages.length === 0}
        empty={view.data?.offline ? "No catalogue is configured (packages.catalogue_url is empty): install from a file." : "The catalogue lists no packages."}
      >
        {(d) => (
          <Table
            id="pkg-catalogue-list"
            rowKey={(e) => text(e.name)}
            rows={d.packages.filter((e): e is CatalogueEntry => e !== null && typeof e === "object" && !Array.isArray(e) && typeof (e as CatalogueEntry).name === "string")}
            columns={[
              { title: "Package", cell: (e) => [text(e.title), text(e.name)].filter(Boolean).join(" · ") },
              { title: "Description", cell: (e) => text(e.description) },
              { title: "Version", cell: (e) => text(e.version) },
              { title: "Installed", cell: (e) => (e.installed_version ? `${e.installed_version}${e.update_available ? " (update available)" : ""}` : "no") },
              {
                title: "More",
                cell: (e) => (
                  <span className="pkg-other">
                    {otherMembers(e).map(([k, v]) => (
                      <span key={k}>
                        {k}: {v}
                        <br />
                      </span>
                    ))}
                  </span>
                ),
              },
              {
                title: "",
                cell: (e) =>
                  canInstall && (!e.installed_version || e.update_available) ? (
                    <button type="button" className="secondary" id={`pkg-catalogue-${text(e.name)}`} onClick={() => onInspect(text(e.name))}>
                      {e.installed_version ? "Upgrade…" : "Install…"}
                    </button>
                  ) : null,
              },
            ]}
          />
        )}
      </AsyncView>
    </section>
  );
}
