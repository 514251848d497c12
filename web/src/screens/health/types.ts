// The parts of GET /api/status the status screen reads beyond the shell's
// view of it, and GET /api/ready.
import type { StatusReply } from "../../api/types";

export interface LatencyBucket {
  avg_us: number;
  count: number;
  max_us: number;
}

export interface WebhookSummary {
  name: string;
  path: string;
  received: number;
  accepted: number;
  bad_signature: number;
  ip_denied: number;
  too_large: number;
  bad_body: number;
  unrouted: number;
  backpressured: number;
  last_accept: number | null;
  last_reject: string | null;
}

export interface EngineSummary {
  flow_version: number;
  drops: number;
  caps: { max_node_steps: number; total_deadline_ms: number };
  stats: {
    enqueued: number;
    completed: number;
    queue_depth: number;
    unrouted: number;
    node_failures: number;
    node_timeouts: number;
    deadline_kills: number;
    step_limit_kills: number;
    unwired_drops: number;
    error_routed: number;
    dead_lettered?: number;
    backpressured: number;
    backpressure_lost: number;
    node_latency: Record<string, LatencyBucket>;
  };
  webhooks: WebhookSummary[];
}

export interface PushQueue {
  enabled: boolean;
  depth?: number;
  oldest_age_secs?: number | null;
  level?: "ok" | "high" | "full";
  fill_pct?: number | null;
  quota_bytes?: number;
  on_full?: string;
  blocking?: boolean;
  blocked_total?: number;
  evicted_total?: number;
}

export interface HaStatus {
  enabled: boolean;
  role?: "active" | "standby";
  serving?: boolean;
  node_id?: string;
  leader?: string | null;
  backend?: string;
  lease_ttl_secs?: number;
  renew_secs?: number;
  last_renew_ms?: number | null;
  since_ms?: number;
  takeovers?: number;
  demotions?: number;
  last_error?: string | null;
}

export interface OpcuaServerStatus {
  enabled: boolean;
  endpoint?: string;
  sessions?: number;
  devices?: number;
  variables?: number;
  records?: number;
  lagged_records?: number;
  skipped?: number;
  security_policies?: string[];
  anonymous?: boolean;
  loopback_only?: boolean;
}

export interface PollerStatus {
  alive: boolean;
  panics: number;
  last_panic: string | null;
  stalled: string[];
}

export type FullStatus = Omit<StatusReply, "engine" | "push_queue" | "ha" | "opcua_server"> & {
  engine: EngineSummary | null;
  push_queue: PushQueue;
  ha: HaStatus;
  opcua_server: OpcuaServerStatus;
  poller_status: PollerStatus;
};

export interface ReadyReply {
  ready: boolean;
  role?: "active" | "promoting" | "standby";
}

export interface SiemSinkStatus {
  name: string;
  kind: string;
  streams: string[];
  sent: number;
  batches: number;
  failed: number;
  retried: number;
  dropped: number;
  queued: number;
  last_ok_at: number | null;
  last_error: string | null;
}

export interface SiemStatus {
  enabled: boolean;
  host?: string;
  sinks: SiemSinkStatus[];
  streams?: { alerts: boolean; audit: boolean; logs: boolean; log_level: string };
}

export interface SiemTestReply {
  ok: boolean;
  results: { sink: string; ok: boolean; error?: string }[];
}
