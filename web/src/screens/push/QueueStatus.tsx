// The push queue at a glance: what waits to be sent, how full the queue
// is, whether delivery is failing and since when it last worked.
import { duration, localTime } from "../../ui/time";
import type { PushQueueStatus } from "./types";

function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

const LEVEL_WORDS: Record<PushQueueStatus["capacity_level"], string> = {
  ok: "room to spare",
  high: "filling up (80 % or more)",
  full: "full",
};

function Fact({ label, value, id, warn }: { label: string; value: string; id?: string; warn?: boolean }) {
  return (
    <div className={`fact${warn ? " warn" : ""}`}>
      <span>{label}</span>
      <strong id={id}>{value}</strong>
    </div>
  );
}

export function QueueStatus({ s }: { s: PushQueueStatus }) {
  const quota = s.quota_bytes === 0 ? "no limit" : `${bytes(s.queue_bytes)} of ${bytes(s.quota_bytes)}${s.fill_pct === null ? "" : ` (${s.fill_pct.toFixed(1)} %)`}`;
  return (
    <>
      <div className="facts" id="push-status">
        <Fact label="Waiting to be sent" id="push-queued" value={String(s.queued)} />
        {s.batching && <Fact label="Waiting for a batch" value={String(s.pending_batch_records)} />}
        <Fact label="Oldest waiting for" id="push-oldest" value={s.oldest_age_secs === null ? "nothing waiting" : duration(s.oldest_age_secs)} />
        <Fact label="Queue size" value={quota} />
        <Fact label="Capacity" id="push-capacity" value={LEVEL_WORDS[s.capacity_level] ?? s.capacity_level} warn={s.capacity_level !== "ok"} />
        <Fact label="Dead letters" id="push-dead-count" value={String(s.dead)} warn={s.dead > 0} />
        <Fact label="Sent since start" id="push-sent" value={String(s.sent_total)} />
        <Fact label="Last sent" value={s.last_success_unix === null ? "not yet" : localTime(s.last_success_unix * 1000)} />
        <Fact label="Failed attempts in a row" value={String(s.consecutive_failures)} warn={s.consecutive_failures > 0} />
        <Fact label="Next attempt in" value={s.retry_in_secs === null ? "now" : duration(s.retry_in_secs)} />
      </div>
      {s.blocking && (
        <p className="error" role="alert" id="push-blocking">
          The queue is full and refuses new records until it drains (when full: block).
        </p>
      )}
      {s.last_error && (
        <p className="error" id="push-last-error">
          Last delivery error: {s.last_error}
        </p>
      )}
      <p className="muted">
        Queue kept {s.mode === "durable" ? "on disk (survives a restart)" : "in memory only (lost on restart)"}; when full it{" "}
        {s.on_full === "block" ? "refuses new records" : "drops the oldest records"}. Since start: {s.dead_total} moved to dead letters, {s.dropped_total} lost by
        failed queue writes, {s.blocked_total} refused while full, {s.evicted_total} dropped to make room.
      </p>
    </>
  );
}
