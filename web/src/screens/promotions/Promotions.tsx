// Promotions: this instance's settings, sending a version to a target, and
// the inbox of versions other instances sent here, reviewed and decided.
import { useState } from "react";
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import { PromotionDetail } from "./PromotionDetail";
import { inboxPath, STATUS_WORDS } from "./promotions";
import { SendForm } from "./SendForm";
import { SettingsPanel } from "./SettingsPanel";
import type { PromotionList, PromotionSettings } from "./types";
import "./promotions.css";

export default function Promotions() {
  const { me } = useSession();
  const canSend = hasRole(me, "editor");
  const settings = useApi<PromotionSettings>("/api/promotion");
  const [status, setStatus] = useState("");
  const inbox = useApi<PromotionList>(inboxPath(status));
  const [open, setOpen] = useState<number | null>(null);
  return (
    <section id="promotions-screen">
      <h2 id="promotions">Promotions</h2>
      <AsyncView loaded={settings} what="the promotion settings">
        {(s) => (
          <>
            <SettingsPanel settings={s} />
            {canSend && s.targets.length > 0 && <SendForm settings={s} />}
          </>
        )}
      </AsyncView>
      <section className="promo-panel" id="promo-inbox">
        <h3>Inbox</h3>
        <div className="toolbar">
          <label>
            Status{" "}
            <select id="promo-inbox-status" value={status} onChange={(e) => setStatus(e.target.value)}>
              <option value="">all</option>
              {Object.entries(STATUS_WORDS).map(([k, v]) => (
                <option key={k} value={k}>
                  {v}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="secondary" id="promo-inbox-refresh" onClick={() => void inbox.reload()}>
            Refresh
          </button>
        </div>
        <AsyncView loaded={inbox} what="the promotion inbox" isEmpty={(d) => d.promotions.length === 0} empty="No promotions received.">
          {(d) => (
            <Table
              id="promo-inbox-list"
              rowKey={(p) => String(p.id)}
              rows={d.promotions}
              columns={[
                { title: "#", cell: (p) => p.id },
                { title: "From", cell: (p) => `${p.source.name} (${p.source.environment}) version ${p.source.version}` },
                { title: "Sent by", cell: (p) => p.sent_by },
                { title: "Message", cell: (p) => p.message },
                { title: "Received", cell: (p) => localTime(p.received_at) },
                { title: "Status", cell: (p) => <span id={`promo-status-${p.id}`}>{STATUS_WORDS[p.status] ?? p.status}</span> },
                {
                  title: "",
                  cell: (p) => (
                    <button type="button" className="secondary" id={`promo-open-${p.id}`} onClick={() => setOpen(p.id)}>
                      Review
                    </button>
                  ),
                },
              ]}
            />
          )}
        </AsyncView>
      </section>
      {open !== null && <PromotionDetail key={open} id={open} onDecided={() => void inbox.reload()} onClose={() => setOpen(null)} />}
    </section>
  );
}
