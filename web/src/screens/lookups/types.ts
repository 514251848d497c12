// Replies of the lookups API.

export interface NodeUsage {
  flow_id: string;
  flow_name: string;
  node_id: string;
  node_kind: string;
  node_label: string;
  source_match: string | null;
}

export type LookupKind = "codelist" | "xref";

export interface LookupTable {
  name: string;
  kind: LookupKind;
  description: string;
  owner: string;
  columns: string[];
  entries: number;
  referenced_by: NodeUsage[];
  updated_at: string;
}

export interface TablesReply {
  tables: LookupTable[];
}

export type EntryValues = Record<string, unknown>;

export interface LookupEntry {
  key: string;
  values: EntryValues;
  updated_at: string;
}

export interface EntriesPage {
  total: number;
  entries: LookupEntry[];
}

export interface ImportFinding {
  line: number;
  message: string;
}

export interface ImportReport {
  ok: boolean;
  dry_run: boolean;
  mode: "merge" | "replace";
  rows: number;
  created: number;
  updated: number;
  deleted: number;
  columns: string[];
  errors: ImportFinding[];
}
