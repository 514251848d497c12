// The parts of the status and health replies the dashboard shows.

export interface AdapterDetail {
  id: string;
  type: string;
  connected: boolean;
  last_read: string | null;
  last_error: string | null;
  data_points: number;
}

export interface SinkStatus {
  name: string;
  connected: boolean;
  published: number;
  dropped: number;
  blocked: number;
  backlog: number | null;
  last_error: string | null;
}

export interface StatusReply {
  name: string;
  running: boolean;
  poller_alive: boolean;
  adapters: number;
  buffer_size: number;
  adapter_details: AdapterDetail[];
  sinks: SinkStatus[];
  push_queue: { enabled: boolean; depth?: number; level?: string };
  engine: { flow_version: number; drops: number } | null;
  ha: { enabled: boolean; role?: string };
}

export interface HealthReply {
  status: "ok" | "degraded";
  timestamp: string;
}
