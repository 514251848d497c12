// The replies of the printers routes as this screen reads them.

export type Transport = { kind: "tcp"; host: string; port: number } | { kind: "serial"; path: string; baud?: number };

export interface PrinterView {
  id: string;
  name?: string;
  line?: string;
  enabled: boolean;
  transport: Transport;
  protocol: string;
  messages?: Record<string, string>;
  fields?: Record<string, string>;
  timeout_ms: number;
  origin: "config" | "runtime";
  connected: boolean;
  confirms: "none" | "sent" | "acked" | "printed";
  jobs_ok: number;
  jobs_failed: number;
  last_job: { ts: string; status: string; detail: string } | null;
}

export interface PrinterJob {
  id: number;
  ts: string;
  printer_id: string;
  line: string | null;
  invocation_id: number | null;
  source: string;
  message: string | null;
  fields: Record<string, string> | null;
  counter: string | null;
  status: string;
  detail: string;
  duration_ms: number;
  confirmation: string;
  lot: string | null;
  code: string | null;
}

export interface JobReport {
  printer_id: string;
  steps: string[];
  duration_ms: number;
  log_id: number | null;
  confirmation: string;
  verify: string;
}

export interface ManualJob {
  message?: string;
  fields: Record<string, string>;
  counter?: string;
}
