// Events as flows deliver them to the live hub, from the moment the page
// opened; nothing older is replayed (the event log holds the stored ones).
import { useState } from "react";
import { Empty } from "../../ui/States";
import { localTime } from "../../ui/time";
import { useLiveStream } from "../../ui/useLiveStream";
import { EventRows } from "./EventRows";
import { addToFeed, feedPath, FEED_KEPT } from "./feed";
import type { BusinessEvent } from "./types";

const STATE: Record<string, string> = { connecting: "Connecting…", open: "Live", closed: "Disconnected; trying again shortly" };

export function LiveFeed({ types }: { types: string[] }) {
  const [type, setType] = useState("");
  const [events, setEvents] = useState<BusinessEvent[]>([]);
  const stream = useLiveStream((value) => setEvents((feed) => addToFeed(feed, value)), feedPath(type));
  return (
    <>
      <div className="toolbar">
        <label>
          Only{" "}
          <select
            id="feed-type"
            value={type}
            onChange={(e) => {
              setType(e.target.value);
              setEvents([]);
            }}
          >
            <option value="">every type</option>
            {types.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </label>
        <span id="feed-state" className={`feed-${stream.state}`} role="status">
          {STATE[stream.state]}
          {stream.since ? ` since ${localTime(stream.since)}` : ""}
        </span>
        {stream.state === "closed" && (
          <button type="button" className="secondary" onClick={stream.reconnect}>
            Reconnect now
          </button>
        )}
        <button type="button" className="secondary" id="feed-clear" disabled={events.length === 0} onClick={() => setEvents([])}>
          Clear
        </button>
      </div>
      <p className="muted">The newest {FEED_KEPT} events stay on the page.</p>
      {events.length === 0 ? <Empty>No event has arrived since the feed opened.</Empty> : <EventRows id="event-feed" events={events} />}
    </>
  );
}
