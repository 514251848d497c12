// The durable push queue: how many records wait to be delivered, how old the
// oldest is, and how full the queue is against its quota.
import { duration } from "../../ui/time";
import { bytes, count, Fact } from "./Fact";
import type { PushQueue } from "./types";

const LEVEL: Record<string, string> = { ok: "normal", high: "filling up", full: "full" };
const ON_FULL: Record<string, string> = { block: "hold new records back", evict_oldest: "drop the oldest records" };

export function PushPanel({ queue, inMemory }: { queue: PushQueue; inMemory: number }) {
  return (
    <section className="panel" id="push-panel">
      <h3>Push queue</h3>
      {!queue.enabled ? (
        <p className="muted" id="push-queue-off">
          The durable push queue is off; {count(inMemory)} record(s) wait in memory.
        </p>
      ) : (
        <div className="facts">
          <Fact label="Waiting" id="push-depth" value={count(queue.depth)} warn={(queue.depth ?? 0) > 0} />
          <Fact label="Oldest waiting" value={typeof queue.oldest_age_secs === "number" ? duration(queue.oldest_age_secs) : "—"} />
          <Fact
            label="Filled"
            id="push-level"
            value={`${typeof queue.fill_pct === "number" ? `${queue.fill_pct.toFixed(1)} %` : "—"} (${LEVEL[queue.level ?? "ok"] ?? queue.level})`}
            warn={queue.level !== "ok"}
          />
          <Fact label="Quota" value={queue.quota_bytes ? bytes(queue.quota_bytes) : "none"} />
          <Fact label="When full" value={ON_FULL[queue.on_full ?? ""] ?? String(queue.on_full)} />
          <Fact label="Held back" value={count(queue.blocked_total)} warn={queue.blocking} />
          <Fact label="Dropped to make room" value={count(queue.evicted_total)} warn={(queue.evicted_total ?? 0) > 0} />
        </div>
      )}
    </section>
  );
}
