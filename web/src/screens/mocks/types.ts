// The replies of the mock services routes as this screen reads them.

export interface EndpointSummary {
  calls: number;
  fault: string | null;
  label: string;
  method: string;
  path: string;
  responses: number;
  sequence: "last" | "cycle";
}

export interface MockServiceEntry {
  calls: number;
  definition: Record<string, unknown>;
  description: string;
  endpoints: EndpointSummary[];
  name: string;
  origin: "flow" | "file";
  public: boolean;
}

export interface MockList {
  protected: string | null;
  services: MockServiceEntry[];
}

export interface MockCall {
  at: string;
  call_number: number;
  duration_ms: number;
  endpoint: string | null;
  fault: string | null;
  headers: Record<string, string>;
  id: number;
  method: string;
  node: string | null;
  path: string;
  query: string;
  request_body: string;
  response_body: string;
  service: string;
  status: number;
}
