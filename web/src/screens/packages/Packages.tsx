// Packages: what is installed with its trust and state, the sub-flows the
// designer's palette gains from them, the catalogue, and installing from
// the catalogue or a file, always through the inspection first.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { describeError } from "../../ui/errors";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { useRequestOrder } from "../../ui/requestOrder";
import { Catalogue } from "./Catalogue";
import { InspectionPanel } from "./InspectionPanel";
import { contentWords, readBundle, trustWords, usesOf } from "./packages";
import type { Inspection, PackageRequest, PackagesListing, PackageSummary, PackageUse } from "./types";
import "./packages.css";

type Inspected = { inspection: Inspection; request: PackageRequest };

export default function Packages() {
  const { me } = useSession();
  const isAdmin = hasRole(me, "admin");
  const listing = useApi<PackagesListing>("/api/packages");
  const [inspected, setInspected] = useState<Inspected | null>(null);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);
  const [removing, setRemoving] = useState<PackageSummary | null>(null);
  const [inUse, setInUse] = useState<PackageUse[]>([]);
  const [catalogueSeen, setCatalogueSeen] = useState(0);
  // Only the package inspected last may show: its Install installs what it shows.
  const inspections = useRequestOrder();

  const inspect = async (request: PackageRequest) => {
    const call = inspections.begin();
    setMessage(null);
    setInspected(null);
    try {
      const inspection = await api.post<Inspection>("/api/packages/inspect", request);
      if (inspections.isLatest(call)) setInspected({ inspection, request });
    } catch (err) {
      if (inspections.isLatest(call)) setMessage({ text: describeError(err, "inspect the package"), failed: true });
    }
  };

  const chooseFile = async (file: File | undefined) => {
    if (!file) return;
    const read = readBundle(await file.text());
    if (!read.ok) return setMessage({ text: read.message, failed: true });
    await inspect({ bundle: read.bundle });
  };

  const uninstall = async (p: PackageSummary) => {
    setRemoving(null);
    setInUse([]);
    try {
      const reply = await api.del<{ kept_apps: string[] }>(`/api/packages/${seg(p.name)}`);
      setMessage({ text: `Uninstalled ${p.name} ${p.version}.${reply.kept_apps.length ? ` Kept the edited apps ${reply.kept_apps.join(", ")}.` : ""}`, failed: false });
    } catch (err) {
      setInUse(usesOf(err));
      setMessage({ text: describeError(err, `uninstall ${p.name}`), failed: true });
    }
    await listing.reload();
    setCatalogueSeen((n) => n + 1);
  };

  return (
    <section id="packages-screen">
      <h2 id="packages">Packages</h2>
      {message && (
        <p className={message.failed ? "error" : "muted"} role={message.failed ? "alert" : undefined} id="pkg-message">
          {message.text}
        </p>
      )}
      {inUse.length > 0 && (
        <ul id="pkg-in-use">
          {inUse.map((u) => (
            <li key={`${u.flow}/${u.node}/${u.target}`}>{`node ${u.node} of flow ${u.flow} uses ${u.target} (${u.kind})`}</li>
          ))}
        </ul>
      )}
      {isAdmin && (
        <div className="toolbar">
          <label>
            Install from a file{" "}
            <input
              type="file"
              id="pkg-file"
              accept=".json,application/json"
              onChange={(e) => {
                void chooseFile(e.target.files?.[0]);
                e.target.value = "";
              }}
            />
          </label>
        </div>
      )}
      {inspected && (
        <InspectionPanel
          key={inspected.inspection.sha256}
          inspection={inspected.inspection}
          request={inspected.request}
          onClose={() => setInspected(null)}
          onDone={(text) => {
            setInspected(null);
            setMessage({ text, failed: false });
            void listing.reload();
            setCatalogueSeen((n) => n + 1);
          }}
        />
      )}
      <AsyncView loaded={listing} what="the installed packages">
        {(d) => (
          <>
            <p className="muted">
              {`Installs packages signed by KelmCo${d.policy.trusted_publishers.length ? ` or ${d.policy.trusted_publishers.join(", ")}` : ""}${d.policy.allow_unsigned ? "; unsigned packages are allowed" : ""}. Kelm Loom ${d.policy.kelm_loom_version}.`}
            </p>
            {d.packages.length === 0 ? (
              <p className="empty muted">No packages are installed.</p>
            ) : (
              <Table
                id="pkg-installed"
                rowKey={(p) => p.name}
                rows={d.packages}
                columns={[
                  { title: "Package", cell: (p) => `${p.title} (${p.name})` },
                  { title: "Version", cell: (p) => p.version },
                  {
                    title: "Trust",
                    cell: (p) => {
                      const t = trustWords(p.trust, p.key_id);
                      return <span className={`badge pkg-trust ${t.tone}`}>{t.label}</span>;
                    },
                  },
                  { title: "State", cell: (p) => <span id={`pkg-state-${p.name}`}>{p.active ? "active" : `inactive: ${p.inactive_reason}`}</span> },
                  { title: "Contents", cell: (p) => contentWords(p.contents) },
                  { title: "Installed", cell: (p) => `${localTime(p.installed_at)} by ${p.installed_by} (${p.source})` },
                  {
                    title: "",
                    cell: (p) =>
                      isAdmin ? (
                        <button type="button" className="danger" id={`pkg-uninstall-${p.name}`} onClick={() => setRemoving(p)}>
                          Uninstall
                        </button>
                      ) : null,
                  },
                ]}
              />
            )}
            {d.palette.length > 0 && (
              <div className="pkg-panel" id="pkg-palette">
                <h3>Sub-flows in the designer&apos;s palette</h3>
                <Table
                  rowKey={(e) => e.ref}
                  rows={d.palette}
                  columns={[
                    { title: "Sub-flow", cell: (e) => e.title || e.id },
                    { title: "Calls", cell: (e) => <code>{e.ref}</code> },
                    { title: "From", cell: (e) => `${e.package_title} ${e.version}` },
                    { title: "Description", cell: (e) => e.description },
                  ]}
                />
              </div>
            )}
          </>
        )}
      </AsyncView>
      <Catalogue key={catalogueSeen} canInstall={isAdmin} onInspect={(name) => void inspect({ name })} />
      {removing && (
        <ConfirmDialog title={`Uninstall ${removing.name} ${removing.version}?`} confirmLabel="Uninstall" danger onConfirm={() => void uninstall(removing)} onCancel={() => setRemoving(null)}>
          Its sub-flows, examples and interface documents are removed; apps it installed are removed unless they were edited. A flow that still calls one of its sub-flows keeps it from being uninstalled.
        </ConfirmDialog>
      )}
    </section>
  );
}
