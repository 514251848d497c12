// Replies of the events API.

export interface NodeUsage {
  flow_id: string;
  flow_name: string;
  node_id: string;
  node_kind: string;
  node_label: string;
  source_match: string | null;
}

export interface EventTypeView {
  name: string;
  title: string;
  description: string;
  owner: string;
  object: string;
  version: number;
  origin: "default" | "custom" | "override";
  schema: unknown;
  example: unknown;
  sensitive_fields: string[];
  producers: NodeUsage[];
  consumers: NodeUsage[];
}

export interface CatalogueReply {
  envelope: unknown;
  events: EventTypeView[];
}

export interface BusinessEvent {
  event_id: string;
  type: string;
  source: string;
  occurred_at: string;
  subject?: string | null;
  correlation_id?: string | null;
  data: unknown;
  stored_at?: string;
}

export interface EventLogReply {
  events: BusinessEvent[];
}

export interface ValidateReply {
  valid: boolean;
  errors: { path: string; message: string }[];
}
