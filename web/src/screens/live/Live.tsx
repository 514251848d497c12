// The machines' latest values as the flows deliver them: one card per
// machine, updated over the live socket the moment a record arrives. The
// last stored records fill the cards first, marked as stored.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../api/client";
import { localTime } from "../../ui/time";
import { Empty, ErrorText } from "../../ui/States";
import { applyRecord, asRecord, machineOrder, type MachineView } from "./machines";
import { useLiveStream, type StreamState } from "../../ui/useLiveStream";
import "./live.css";

const STATE_TEXT: Record<StreamState, string> = {
  connecting: "Connecting…",
  open: "Connected: new records appear as they arrive",
  closed: "Disconnected: trying again in a few seconds",
};

interface HistoryReply {
  data?: unknown[];
  error?: string;
}

function MachineCard({ machine }: { machine: MachineView }) {
  return (
    <article className="machine" id={`machine-${machine.id}`}>
      <header>
        <strong>{machine.name || machine.id}</strong>
        {machine.name && <span className="muted"> {machine.id}</span>}
        {!machine.live && <span className="badge stored">stored</span>}
        {machine.quality && <span className={`badge quality-${machine.quality}`}>{machine.quality}</span>}
      </header>
      <table>
        <tbody>
          {/* Rows keep their places; labels may repeat (axes of one name). */}
          {machine.fields.map((f, i) => (
            <tr key={i}>
              <th>{f.label}</th>
              <td>
                {f.value}
                {f.quality && <span className={`badge quality-${f.quality}`}>{f.quality}</span>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <footer className="muted">
        Read {localTime(machine.timestamp)} by {machine.source || "an unnamed source"} · received{" "}
        {localTime(machine.receivedAt)} · {machine.records} record{machine.records === 1 ? "" : "s"}
      </footer>
    </article>
  );
}

export default function Live() {
  const [machines, setMachines] = useState<Map<string, MachineView>>(new Map());
  const [received, setReceived] = useState(0);
  const [stored, setStored] = useState(0);

  const onRecord = useCallback((value: unknown) => {
    const record = asRecord(value);
    if (!record) return;
    setReceived((n) => n + 1);
    setMachines((m) => applyRecord(m, record, Date.now(), true));
  }, []);
  const stream = useLiveStream(onRecord);

  // The newest stored records, oldest first so the newest of each machine
  // wins; a service without the local store simply starts empty, one whose
  // store failed says so instead of showing no machines.
  const [storedError, setStoredError] = useState<unknown>(null);
  useEffect(() => {
    let gone = false;
    api
      .get<HistoryReply>("/api/history?limit=200")
      .then((reply) => {
        if (gone || !reply.data) return;
        const now = Date.now();
        let loaded = 0;
        for (const value of reply.data) if (asRecord(value)) loaded += 1;
        setStored(loaded);
        setMachines((m) => {
          let next = m;
          for (const value of [...reply.data!].reverse()) {
            const record = asRecord(value);
            if (record && !next.get(record.machine.id)?.live) next = applyRecord(next, record, now, false);
          }
          return next;
        });
      })
      .catch((err: unknown) => {
        if (!gone) setStoredError(err);
      });
    return () => {
      gone = true;
    };
  }, []);

  const list = machineOrder(machines);
  return (
    <section className="live-screen">
      <h2 id="live">Live data</h2>
      <div className="toolbar">
        <span id="live-state" className={`stream ${stream.state}`} data-state={stream.state} data-opened={stream.opened}>
          {STATE_TEXT[stream.state]}
        </span>
        {stream.since && <span className="muted">since {localTime(stream.since)}</span>}
        <span className="muted" id="live-received">
          {received} record{received === 1 ? "" : "s"} received live · {stored} loaded from the local store
        </span>
        <button type="button" className="secondary" id="live-reconnect" onClick={stream.reconnect}>
          Reconnect
        </button>
      </div>
      <ErrorText error={storedError} doing="load the stored records" />
      <p className="muted" id="live-note">
        After a reload the cards start from the local store: a machine whose records go only to the live hub shows
        again with its next record.
      </p>
      {list.length === 0 ? (
        <Empty>
          No machine data yet. Records appear here as soon as a flow sends them to the live view (a sink node
          with the live hub).
        </Empty>
      ) : (
        <div className="machines">
          {list.map((m) => (
            <MachineCard key={m.id} machine={m} />
          ))}
        </div>
      )}
    </section>
  );
}
