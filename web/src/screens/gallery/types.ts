// The replies of the examples routes as the gallery reads them.

export type Audience = "plant" | "business" | "both";
export type RunMode = "ready" | "dry-run" | "setup";
export type InputKind = "text" | "number" | "secret" | "printer";

export interface ExampleInput {
  key: string;
  label: string;
  kind: InputKind;
  default: string;
  optional: boolean;
  real_only: boolean;
  help?: string;
  pattern?: string;
  enables?: string[];
}

export interface ExampleNeeds {
  sources: string[];
  config: string;
  env: string[];
  mocks: string[];
}

export interface ExampleEntry {
  id: string;
  title: string;
  audience: Audience;
  purpose: string;
  description: string;
  runs: { mode: RunMode; note: string };
  needs: ExampleNeeds;
  inputs: ExampleInput[];
  node_types: string[];
  mock?: unknown;
  package?: string;
}

export interface ExampleList {
  examples: ExampleEntry[];
  mock_available: boolean;
}

export interface RenderedFlow {
  flows?: { id: string; name?: unknown }[];
  nodes: { id: string; type: string; [key: string]: unknown }[];
  edges: { id: string; from: string; to: string; [key: string]: unknown }[];
  [key: string]: unknown;
}

export interface LookupShipped {
  entries?: unknown[];
  [key: string]: unknown;
}

export interface Rendered {
  flow: RenderedFlow;
  mocks: Record<string, unknown>;
  lookups: Record<string, LookupShipped>;
  app: { id: string; [key: string]: unknown } | null;
  needs: ExampleNeeds;
  try: { node: string; record: unknown } | null;
  sources: string[];
  secrets: string[];
}

export interface RenderReply {
  ok: true;
  mock: boolean;
  rendered: Rendered;
}

export interface TestStep {
  node_id: string;
  status: string;
  duration_us: number;
  input?: unknown;
  output?: unknown;
  error?: string;
}

export interface TestReply {
  ok: boolean;
  record_used: unknown;
  steps: TestStep[];
  sink_effects: unknown;
}
