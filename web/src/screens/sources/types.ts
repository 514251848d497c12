// The replies of the run-time sources routes.

export interface SourceRow {
  key: string;
  source: string;
  id: string;
  connected: boolean;
  last_read: string | null;
  data_points: number;
  last_error: string | null;
  // Added on this screen (or through the API) rather than by the configuration file.
  runtime: boolean;
}

export interface SourcesReply {
  sources: SourceRow[];
}

// Add, remove and inject all answer 200; `ok` false carries the reason.
export interface SourceOutcome {
  ok: boolean;
  key: string;
  error?: string;
  source?: string;
  id?: string;
  connected?: boolean;
}
