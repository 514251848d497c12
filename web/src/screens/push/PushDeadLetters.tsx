// Records the push endpoint refused for good. Send chosen ones (or all)
// again once the cause is fixed, or delete them; deleting asks first and
// names how many records go.
import { useState } from "react";
import { api, request } from "../../api/client";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { describeError } from "../../ui/errors";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import { useApi } from "../../ui/useApi";
import type { PushDeadList } from "./types";

const PAGE = 100;
const KIND_WORDS: Record<number, string> = { 0: "record", 2: "batch", 3: "batch" };

function payloadText(payload: string): string {
  try {
    return JSON.stringify(JSON.parse(payload), null, 2);
  } catch {
    return payload;
  }
}

function records(n: number): string {
  return n === 1 ? "1 record" : `${n} records`;
}

export function PushDeadLetters({ canChange, pollMs, onChanged }: { canChange: boolean; pollMs: number; onChanged: () => void }) {
  const [offset, setOffset] = useState(0);
  const list = useApi<PushDeadList>(`/api/push/dead?limit=${PAGE}&offset=${offset}`, pollMs);
  const [picked, setPicked] = useState<Set<number>>(new Set());
  const [askDelete, setAskDelete] = useState<"picked" | "all" | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);

  const toggle = (id: number) => {
    const next = new Set(picked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setPicked(next);
  };

  const act = async (doing: string, call: () => Promise<string>) => {
    setBusy(true);
    setMessage(null);
    try {
      setMessage({ text: await call(), failed: false });
      setPicked(new Set());
    } catch (err) {
      setMessage({ text: describeError(err, doing), failed: true });
    } finally {
      setBusy(false);
      await list.reload();
      onChanged();
    }
  };

  // No ids means every dead letter; the picked ones otherwise.
  const body = (which: "picked" | "all") => (which === "all" ? undefined : { ids: [...picked] });

  const sendAgain = (which: "picked" | "all") =>
    act("send the records again", async () => {
      const reply = await api.post<{ replayed: number }>("/api/push/dead/replay", body(which));
      return `${records(reply.replayed)} put back in the queue to be sent again.`;
    });

  const remove = (which: "picked" | "all") =>
    act("delete the records", async () => {
      setAskDelete(null);
      const reply = await request<{ purged: number }>("DELETE", "/api/push/dead", body(which));
      return `${records(reply.purged)} deleted.`;
    });

  const total = list.data?.total ?? 0;
  return (
    <section id="push-dead">
      <h3>Refused records (dead letters)</h3>
      <p className="muted">The push endpoint refused these records for good. Fix the cause at the endpoint, then send them again.</p>
      {canChange && (
        <div className="toolbar" id="push-dead-actions">
          <button type="button" id="push-replay-picked" disabled={busy || picked.size === 0} onClick={() => void sendAgain("picked")}>
            Send chosen again
          </button>
          <button type="button" id="push-replay-all" disabled={busy || total === 0} onClick={() => void sendAgain("all")}>
            Send all again
          </button>
          <button type="button" id="push-delete-picked" className="danger" disabled={busy || picked.size === 0} onClick={() => setAskDelete("picked")}>
            Delete chosen…
          </button>
          <button type="button" id="push-delete-all" className="danger" disabled={busy || total === 0} onClick={() => setAskDelete("all")}>
            Delete all…
          </button>
        </div>
      )}
      {message && (
        <p id="push-message" className={message.failed ? "error" : "muted"} role="status">
          {message.text}
        </p>
      )}
      <AsyncView loaded={list} what="the refused records" isEmpty={(d) => d.items.length === 0} empty="No refused records.">
        {(d) => (
          <>
            <Table
              id="push-dead-list"
              rowKey={(r) => String(r.id)}
              rows={d.items}
              columns={[
                ...(canChange
                  ? [
                      {
                        title: "Choose",
                        cell: (r: PushDeadList["items"][number]) => (
                          <input type="checkbox" id={`push-pick-${r.id}`} aria-label={`choose record ${r.id}`} checked={picked.has(r.id)} onChange={() => toggle(r.id)} />
                        ),
                      },
                    ]
                  : []),
                { title: "#", cell: (r) => r.id },
                { title: "Refused", cell: (r) => localTime(r.failed_ms) },
                { title: "Queued", cell: (r) => localTime(r.enqueued_ms) },
                { title: "HTTP status", cell: (r) => r.status },
                { title: "Reason", cell: (r) => r.reason },
                { title: "Kind", cell: (r) => KIND_WORDS[r.kind] ?? `kind ${r.kind}` },
                {
                  title: "Payload",
                  cell: (r) => (
                    <details>
                      <summary>{r.payload.length > 60 ? `${r.payload.slice(0, 60)}…` : r.payload}</summary>
                      <pre className="push-payload">{payloadText(r.payload)}</pre>
                    </details>
                  ),
                },
              ]}
            />
            <div className="toolbar">
              <span className="muted">{`Showing ${offset + 1}–${offset + d.count} of ${d.total}, oldest first`}</span>
              <button type="button" className="secondary" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
                Earlier
              </button>
              <button type="button" className="secondary" disabled={offset + d.count >= d.total} onClick={() => setOffset(offset + PAGE)}>
                Later
              </button>
            </div>
          </>
        )}
      </AsyncView>
      {askDelete && (
        <ConfirmDialog
          title="Delete refused records?"
          confirmLabel="Delete"
          danger
          onCancel={() => setAskDelete(null)}
          onConfirm={() => void remove(askDelete)}
        >
          <p id="push-delete-question">
            This deletes {askDelete === "all" ? `all ${records(total)}` : records(picked.size)}. They will never be sent.
          </p>
        </ConfirmDialog>
      )}
    </section>
  );
}
