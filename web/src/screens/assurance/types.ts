// Replies of the line-assurance and traceability routes.

export interface BoardLine {
  line: string | null;
  status: "down" | "alarm" | "warning" | "ok";
  jobs: number;
  ok: number;
  failed: number;
  verified: number;
  unverified: number;
  pending: number;
  unexpected_scans: number;
  unverified_streak: number;
  verification_rate: number | null;
  jobs_last_hour: number;
  jobs_per_hour: number | null;
  printers: { id: string; name: string | null; state: string; lot: string | null; product: string | null }[];
  scanners: { id: string; connected: boolean; reads: number; last_code: string | null }[];
}

export interface LineBoard {
  generated_at: string;
  lines: BoardLine[];
  window: { from: string; name: string; to: string };
}

export interface PrintJob {
  id: number;
  ts: string;
  printer_id: string;
  line: string | null;
  order: string | null;
  batch: string | null;
  lot: string | null;
  product: string | null;
  code: string | null;
  status: string;
  confirmation: string;
  verify_state: string;
  verify_reason: string | null;
  scanned_code: string | null;
}

export interface JobsReply {
  count: number;
  jobs: PrintJob[];
}
