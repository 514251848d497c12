// The replies of the push queue routes as this screen reads them.

export interface PushQueueStatus {
  mode: "durable" | "volatile";
  batching: boolean;
  queued: number;
  pending_batch_records: number;
  oldest_age_secs: number | null;
  queue_bytes: number;
  dead: number;
  consecutive_failures: number;
  retry_in_secs: number | null;
  last_error: string | null;
  last_success_unix: number | null;
  sent_total: number;
  dropped_total: number;
  dead_total: number;
  on_full: "block" | "evict_oldest";
  quota_bytes: number;
  fill_pct: number | null;
  blocking: boolean;
  blocked_total: number;
  evicted_total: number;
  capacity_level: "ok" | "high" | "full";
}

export interface PushDeadLetter {
  id: number;
  kind: number;
  payload: string;
  enqueued_ms: number;
  failed_ms: number;
  status: number | null;
  reason: string;
}

export interface PushDeadList {
  total: number;
  count: number;
  items: PushDeadLetter[];
}
