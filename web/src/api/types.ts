// The shapes of the API replies the shell and the status screen read. Each
// screen declares the replies it alone reads beside itself.

export type Role = "viewer" | "operator" | "editor" | "admin";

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
  // The live flow's sink nodes that deliver to this sink.
  nodes?: string[];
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
  opcua_server?: Record<string, unknown> & { enabled: boolean };
}

export interface HealthReply {
  status: "ok" | "degraded";
  timestamp: string;
}

// GET /api/auth/config: the ways of signing in, asked before anybody has.
export interface AuthConfigReply {
  oidc: { enabled: boolean; login_url: string; provider?: string };
  token_login: boolean;
}

// GET /api/auth/me: who the service takes the caller for. `csrf` and
// `session_expires_at` come only with a browser session.
export interface MeReply {
  kind: "user" | "token" | "legacy";
  name: string;
  email?: string;
  role: Role;
  mfa: boolean;
  csrf?: string;
  session_expires_at?: number;
}

// GET /api/environment: which environment this service is, and whether it
// is protected (changes only through promotion; the designer is read-only).
export interface EnvironmentReply {
  name: string;
  color: string | null;
  configured: boolean;
  protected: boolean;
}
