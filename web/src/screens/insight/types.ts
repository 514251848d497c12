// Replies of the insight, report and alert routes.

export interface SlaTarget {
  latency_p95_ms?: number;
  success_rate?: number;
  window_minutes?: number;
  min_requests?: number;
}

export type SlaState = "ok" | "breach" | "idle" | "no_target";

export interface FlowSla {
  key: string;
  name: string;
  availability: number;
  avg_ms: number;
  max_ms: number;
  p50_ms: number;
  p95_ms: number;
  p99_ms: number;
  requests: number;
  errors: number;
  retries: number;
  sla: SlaTarget | null;
  state: SlaState;
}

export interface OpenIncident {
  id: number;
  flow: string;
  name: string;
  metric: string;
  detail: string;
  opened_at: number;
}

export interface SlaHealth {
  range: string;
  from: number;
  to: number;
  generated_at: number;
  resolution: "minute" | "hour";
  flows: FlowSla[];
  incidents_open: OpenIncident[];
}

export interface ReportMonths {
  months: string[];
  timezone: string;
  csv_parts: string[];
}

// A logged alert of the month.
export interface LoggedAlert {
  ts: number;
  severity: string;
  kind: string;
  title: string;
  message: string;
}

export interface MonthlyReport {
  month: string;
  title: string;
  timezone: string;
  partial: boolean;
  totals: {
    requests: number;
    errors: number;
    retries: number;
    availability: number;
    p95_ms: number;
    flows_with_target: number;
    flows_met: number;
    breaches: number;
    incidents: number;
  };
  incidents: LoggedAlert[];
}

export interface ChannelResult {
  channel: string;
  detail: string;
  ok: boolean;
}

export interface TestAlertReply {
  ok: boolean;
  channels: ChannelResult[];
  results: string[];
}
