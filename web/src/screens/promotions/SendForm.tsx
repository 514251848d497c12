// Sends a recorded version (the live one unless another is chosen) to a
// target; the target's answer is shown as it came.
import { useState } from "react";
import { api } from "../../api/client";
import { useAction } from "../../ui/Action";
import { useApi } from "../../ui/useApi";
import type { VersionsReply } from "../versions/types";
import { remoteWords, sendBody } from "./promotions";
import type { PromotionSettings, SendReply } from "./types";

export function SendForm({ settings }: { settings: PromotionSettings }) {
  const versions = useApi<VersionsReply>("/api/versions?limit=50");
  const [target, setTarget] = useState(settings.targets[0]?.name ?? "");
  const [version, setVersion] = useState("");
  const [message, setMessage] = useState("");
  const [includeLookupData, setInclude] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const send = useAction("send the promotion");
  const submit = () => {
    const built = sendBody({ target, version, message, includeLookupData });
    setResult(null);
    if (!built.ok) return setProblem(built.message);
    setProblem(null);
    void send.perform(async () => {
      const reply = await api.post<SendReply>("/api/promotions/send", built.body);
      setResult(remoteWords(reply.remote));
    });
  };
  return (
    <section className="promo-panel promo-form" id="promo-send">
      <h3>Send a version</h3>
      <label>
        Target
        <select id="promo-send-target" value={target} onChange={(e) => setTarget(e.target.value)}>
          {settings.targets.map((t) => (
            <option key={t.name} value={t.name}>
              {t.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Version
        <select id="promo-send-version" value={version} onChange={(e) => setVersion(e.target.value)}>
          <option value="">the live version{versions.data ? ` (${versions.data.current})` : ""}</option>
          {(versions.data?.versions ?? []).map((v) => (
            <option key={v.number} value={String(v.number)}>
              {`${v.number}: ${v.message ?? v.kind} (${v.actor})`}
            </option>
          ))}
        </select>
      </label>
      <label>
        Message (replaces the version&apos;s own)
        <textarea id="promo-send-message" value={message} maxLength={500} onChange={(e) => setMessage(e.target.value)} />
      </label>
      <label className="inline">
        <span>
          <input type="checkbox" id="promo-send-lookups" checked={includeLookupData} onChange={(e) => setInclude(e.target.checked)} /> Include the rows of the lookup tables
        </span>
      </label>
      <div className="toolbar">
        <button type="button" id="promo-send-go" disabled={send.busy || !settings.signing_ready} onClick={submit}>
          Send
        </button>
        {!settings.signing_ready && <span className="muted">This instance has no signing key.</span>}
      </div>
      {(problem ?? send.error) && (
        <p className="error" role="alert" id="promo-send-error">
          {problem ?? send.error}
        </p>
      )}
      {result && (
        <p id="promo-send-result" className="muted">
          {result}
        </p>
      )}
    </section>
  );
}
