// The parts of the published OpenAPI document this screen reads; the rest
// of the document is passed through untouched.

export interface OpenApiOperation {
  operationId?: string;
  summary?: string;
  description?: string;
  tags?: unknown;
  "x-kelm-role"?: unknown;
}

export interface OpenApiDocument {
  info?: { title?: string; version?: string; description?: string };
  tags?: { name?: unknown; description?: unknown }[];
  paths?: Record<string, Record<string, unknown>>;
}

export interface Operation {
  method: string;
  path: string;
  summary: string;
  operationId: string;
}

export interface TagGroup {
  tag: string;
  description: string;
  operations: Operation[];
}
