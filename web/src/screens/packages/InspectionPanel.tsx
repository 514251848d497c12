// An inspected package file before anything changes: who vouches for it
// (with the trust warning first), what it holds, and what installing would
// do; the install or upgrade is asked once more before it runs.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { useAction } from "../../ui/Action";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { contentWords, nextStep, trustWords } from "./packages";
import type { Inspection, PackageRequest } from "./types";

export function InspectionPanel({ inspection, request, onDone, onClose }: { inspection: Inspection; request: PackageRequest; onDone: (message: string) => void; onClose: () => void }) {
  const [asking, setAsking] = useState(false);
  const act = useAction("install the package");
  const step = nextStep(inspection);
  const trust = trustWords(inspection.trust, inspection.key_id);
  const m = inspection.manifest;
  const run = () => {
    setAsking(false);
    if (step.action === null) return;
    void act.perform(async () => {
      const path = step.action === "upgrade" ? `/api/packages/${seg(m.name)}/upgrade` : "/api/packages/install";
      const reply = await api.post<{ warnings: string[]; redeploy: boolean; kept_apps: string[] }>(path, request);
      const notes = [...reply.warnings, ...(reply.redeploy ? ["A deployed flow calls this package's sub-flows: deploy again to run the new ones."] : [])];
      onDone(`${step.action === "upgrade" ? "Upgraded" : "Installed"} ${m.name} ${m.version}.${notes.length ? ` ${notes.join(" ")}` : ""}`);
    });
  };
  return (
    <div className="pkg-panel pkg-inspection" id="pkg-inspection">
      <h3>
        {m.title ? `${m.title} (${m.name})` : m.name} {m.version}
      </h3>
      {inspection.warnings.map((w) => (
        <p className="pkg-warning" key={w} role="alert">
          {w}
        </p>
      ))}
      <dl>
        <dt>Trust</dt>
        <dd>
          <span className={`badge pkg-trust ${trust.tone}`} id="pkg-inspection-trust">
            {trust.label}
          </span>
        </dd>
        <dt>From</dt>
        <dd>{inspection.source === "catalogue" ? "the package catalogue" : "the chosen file"}</dd>
        <dt>Description</dt>
        <dd>{m.description}</dd>
        <dt>Author, licence</dt>
        <dd>{[m.author, m.license].filter(Boolean).join(", ")}</dd>
        <dt>Needs</dt>
        <dd>{m.requires ? `Kelm Loom ${m.requires} or newer` : "any version"}</dd>
        <dt>Contents</dt>
        <dd id="pkg-inspection-contents">{contentWords(inspection.contents)}</dd>
        <dt>Installed now</dt>
        <dd id="pkg-inspection-mode">{inspection.installed_version ? `version ${inspection.installed_version}` : "not installed"}</dd>
        <dt>SHA-256</dt>
        <dd>
          <code>{inspection.sha256}</code>
        </dd>
      </dl>
      <div className="toolbar">
        {step.action !== null ? (
          <button type="button" id="pkg-inspection-go" disabled={act.busy} onClick={() => setAsking(true)}>
            {step.label}
          </button>
        ) : (
          <span className="muted">{step.reason}</span>
        )}
        <button type="button" className="secondary" onClick={onClose}>
          Close
        </button>
      </div>
      {act.error && (
        <p className="error" role="alert" id="pkg-inspection-error">
          {act.error}
        </p>
      )}
      {asking && step.action !== null && (
        <ConfirmDialog title={`${step.label}?`} confirmLabel={step.action === "upgrade" ? "Upgrade" : "Install"} danger={trust.tone === "warn"} onConfirm={run} onCancel={() => setAsking(false)}>
          {trust.tone === "warn" && inspection.warnings.map((w) => <p key={w}>{w}</p>)}
          <p>Its contents ({contentWords(inspection.contents)}) become part of this instance.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
