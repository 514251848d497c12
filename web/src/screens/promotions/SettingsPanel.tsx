// This instance's promotion settings: its public key to hand to the
// targets, where it sends, whom it takes promotions from.
import { useState } from "react";
import type { PromotionSettings } from "./types";

export function SettingsPanel({ settings: s }: { settings: PromotionSettings }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (!s.public_key) return;
    await navigator.clipboard.writeText(s.public_key).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  };
  return (
    <section className="promo-panel" id="promo-settings">
      <h3>Settings</h3>
      <dl>
        <dt>This instance</dt>
        <dd>{s.environment.configured ? `${s.environment.name}${s.environment.protected ? " (protected)" : ""}` : "no environment configured"}</dd>
        <dt>Public key</dt>
        <dd>
          {s.public_key ? (
            <>
              <span className="promo-key" id="promo-public-key">
                {s.public_key}
              </span>{" "}
              <button type="button" className="secondary" id="promo-copy-key" onClick={() => void copy()}>
                {copied ? "Copied" : "Copy"}
              </button>
            </>
          ) : (
            <span className="muted">none</span>
          )}
        </dd>
        <dt>Signing</dt>
        <dd id="promo-signing">{s.signing_ready ? "ready: this instance can send" : "not ready: make a key with `kelm-loom promotion keygen` to send"}</dd>
        <dt>Targets</dt>
        <dd>{s.targets.length ? s.targets.map((t) => `${t.name} (${t.url})`).join(", ") : "none"}</dd>
        <dt>Takes promotions from</dt>
        <dd>{s.trusted_sources.length ? s.trusted_sources.join(", ") : "nobody"}</dd>
        <dt>Who decides</dt>
        <dd>{s.approver_role === "admin" ? "administrators" : "editors and administrators"}</dd>
      </dl>
    </section>
  );
}
