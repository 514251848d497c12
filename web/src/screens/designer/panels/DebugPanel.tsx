// The debug panel: the records passing the selected nodes of the running
// flow, live, from the flow telemetry socket. It can be paused and cleared,
// and keeps only the newest records.
import { useEffect, useMemo, useRef, useState } from "react";
import { socketUrl } from "../../../api/client";
import { kindOf } from "../kinds";
import type { FlowDocument } from "../model";
import { EMPTY_FEED, MAX_EVENTS, feedMessage, isCut, phaseWords, subscription, type DebugEvent, type DebugFeed } from "./debugFeed";
import "./panels.css";

type Link = "connecting" | "live" | "lost";

// Waits before trying the socket again, growing to half a minute.
const RETRY_MS = [1000, 2000, 5000, 10000, 30000];

export function DebugPanel({ doc, selected }: { doc: FlowDocument; selected: string[] }) {
  const [feed, setFeed] = useState<DebugFeed>(EMPTY_FEED);
  const [link, setLink] = useState<Link>("connecting");
  const [paused, setPaused] = useState(false);
  const socket = useRef<WebSocket | null>(null);
  // The handlers of the one socket read these without reconnecting.
  const watched = useRef<ReadonlySet<string>>(new Set());
  const pausedNow = useRef(false);
  const selectionKey = selected.join("\n");
  watched.current = useMemo(() => new Set(selected), [selectionKey]);
  pausedNow.current = paused;

  useEffect(() => {
    let closed = false;
    let attempt = 0;
    let timer: number | undefined;
    const open = () => {
      setLink("connecting");
      const ws = new WebSocket(socketUrl("/api/ws/flow"));
      socket.current = ws;
      ws.onopen = () => {
        attempt = 0;
        setLink("live");
        ws.send(JSON.stringify(subscription([...watched.current])));
      };
      ws.onmessage = (e) => {
        let message: unknown;
        try {
          message = JSON.parse(String(e.data));
        } catch {
          return;
        }
        setFeed((f) => feedMessage(f, message, watched.current, pausedNow.current));
      };
      ws.onclose = () => {
        if (socket.current === ws) socket.current = null;
        if (closed) return;
        setLink("lost");
        timer = window.setTimeout(open, RETRY_MS[Math.min(attempt++, RETRY_MS.length - 1)]);
      };
    };
    open();
    return () => {
      closed = true;
      window.clearTimeout(timer);
      socket.current?.close();
      socket.current = null;
    };
  }, []);

  // A new selection is told to the service at once.
  useEffect(() => {
    const ws = socket.current;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(subscription(selected)));
  }, [selectionKey]);

  const label = (id: string) => {
    const node = doc.nodes.find((n) => n.id === id);
    const kind = node ? kindOf(node.type) : undefined;
    return kind ? `${kind.label} ${id}` : id;
  };
  const notRunning = feed.statsSeen ? selected.filter((id) => !(id in feed.counters)) : [];

  return (
    <section id="debug" className="debug" aria-label="Debug">
      <h3>Debug</h3>
      <div className="toolbar">
        <span id="debug-link" className={link === "lost" ? "error" : "muted"}>
          {link === "connecting" && "Connecting to the running flow…"}
          {link === "live" && "Live"}
          {link === "lost" && "Connection to the running flow lost; trying again…"}
        </span>
        <button type="button" id="debug-pause" className="secondary" onClick={() => setPaused((p) => !p)} aria-pressed={paused}>
          {paused ? "Resume" : "Pause"}
        </button>
        <button
          type="button"
          id="debug-clear"
          className="secondary"
          onClick={() => setFeed((f) => ({ ...f, events: [], notSent: 0, heldWhilePaused: 0 }))}
        >
          Clear
        </button>
      </div>
      {selected.length === 0 ? (
        <p className="empty muted" id="debug-none">
          Select one or more nodes to see the records passing them.
        </p>
      ) : (
        <ul className="muted" id="debug-counters">
          {selected.map((id) => {
            const c = feed.counters[id];
            return (
              <li key={id}>
                <strong>{label(id)}</strong>:{" "}
                {c
                  ? `${c.in} received, ${c.out} passed on, ${c.err} failed${c.rate !== null ? `, ${c.rate} records/s` : ""}${
                      c.last_error ? `; last error: ${c.last_error}` : ""
                    }`
                  : notRunning.includes(id)
                    ? "not in the running flow: deploy to see its records"
                    : "no figures yet"}
              </li>
            );
          })}
        </ul>
      )}
      {paused && (
        <p className="muted" id="debug-paused">
          Paused{feed.heldWhilePaused ? `: ${feed.heldWhilePaused} records not shown` : ""}.
        </p>
      )}
      {feed.notSent > 0 && (
        <p className="muted" id="debug-not-sent">
          {feed.notSent} records were not shown: more than 50 a second arrive.
        </p>
      )}
      {feed.deployed !== null && <p className="muted">Version {feed.deployed} was deployed while you watched.</p>}
      {selected.length > 0 && feed.events.length === 0 && (
        <p className="empty muted" id="debug-waiting">
          Waiting for records…
        </p>
      )}
      <ol id="debug-events">
        {feed.events.map((e) => (
          <EventRow key={e.seq} event={e} label={label(e.node_id)} />
        ))}
      </ol>
      {feed.events.length >= MAX_EVENTS && <p className="muted">Only the newest {MAX_EVENTS} records are kept.</p>}
    </section>
  );
}

function EventRow({ event, label }: { event: DebugEvent; label: string }) {
  const payload = event.payload;
  const cut = isCut(payload);
  return (
    <li className={`debug-event phase-${event.phase}`} data-node={event.node_id} data-phase={event.phase}>
      <span className="muted">{new Date(event.ts).toLocaleTimeString()}</span> <strong>{label}</strong> {phaseWords(event.phase)}
      {event.key && <span className="muted"> · {event.key}</span>}
      {event.error && <div className="error">{event.error}</div>}
      <pre>{cut ? payload.preview : JSON.stringify(payload, null, 2)}</pre>
      {cut && <span className="muted">The record is longer than 2 KB; only its start is shown.</span>}
    </li>
  );
}
