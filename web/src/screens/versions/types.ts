// The replies of the version history routes, as the versions screen reads them.

export type VersionKind = "deploy" | "rollback" | "promotion" | "import" | "baseline";

export interface VersionEntry {
  number: number;
  deployed_at: string;
  deployed_at_ms: number;
  actor: string;
  message: string | null;
  kind: VersionKind;
  hash: string;
  nodes: number;
  edges: number;
  rollback_of: number | null;
  source: { name: string; environment: string; version: number; promotion_id?: string } | null;
  co_authors: string[];
}

export interface VersionsReply {
  current: number;
  retention: number | null;
  versions: VersionEntry[];
  more: boolean;
}

export interface FieldChange {
  field: string;
  from: unknown;
  to: unknown;
  cosmetic?: boolean;
}

export interface NodeSummary {
  id: string;
  label: string;
  type: string;
  flow: string;
}

export interface ChangedNode extends NodeSummary {
  layout_only: boolean;
  changes: FieldChange[];
}

export interface EdgeRecord {
  id?: string;
  from: string;
  to: string;
  from_port?: string;
  [key: string]: unknown;
}

export interface ChangedEdge {
  id: string;
  from: string;
  to: string;
  changes: FieldChange[];
}

export interface Sides<Item, Changed> {
  added: Item[];
  removed: Item[];
  changed: Changed[];
}

export interface VersionDiff {
  from: number;
  to: number;
  identical: boolean;
  summary: Record<string, number>;
  nodes: Sides<NodeSummary, ChangedNode>;
  edges: Sides<EdgeRecord, ChangedEdge>;
  flows: Sides<string, { id: string; changes: FieldChange[] }>;
  doc: FieldChange[];
  catalogue: Sides<string, string>;
  lookups: Sides<string, string>;
}

// The answer of a deploy that went through (a rollback answers the same).
export interface DeployReply {
  version: number;
  warnings: { message?: string }[];
  rolled_back_from?: number;
}
