// Business events: the catalogue of event types (what each one carries and
// which flow nodes make and read it), the stored event log with filters,
// and the live feed of events as flows deliver them.
import { useState } from "react";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { Catalogue } from "./Catalogue";
import { EventLog } from "./EventLog";
import { LiveFeed } from "./LiveFeed";
import type { CatalogueReply } from "./types";
import "./events.css";

const TABS = [
  { id: "catalogue", title: "Catalogue" },
  { id: "log", title: "Event log" },
  { id: "live", title: "Live feed" },
] as const;

type Tab = (typeof TABS)[number]["id"];

export default function Events() {
  const [tab, setTab] = useState<Tab>("catalogue");
  const catalogue = useApi<CatalogueReply>("/api/events", 30_000);
  const types = catalogue.data?.events.map((e) => e.name) ?? [];
  return (
    <section id="events-screen">
      <h2 id="events">Business events</h2>
      <nav className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" id={`events-tab-${t.id}`} aria-selected={tab === t.id} className={tab === t.id ? "" : "secondary"} onClick={() => setTab(t.id)}>
            {t.title}
          </button>
        ))}
      </nav>
      {tab === "catalogue" && (
        <AsyncView loaded={catalogue} what="the event catalogue" isEmpty={(c) => c.events.length === 0} empty="The catalogue has no event types.">
          {(c) => <Catalogue types={c.events} />}
        </AsyncView>
      )}
      {tab === "log" && <EventLog types={types} />}
      {tab === "live" && <LiveFeed types={types} />}
    </section>
  );
}
