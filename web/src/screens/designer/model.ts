// The flow document as the designer edits it (the shared draft's JSON form),
// and the edit operations every change is made of.

export type Fields = Record<string, unknown>;

export interface NodeEntity extends Fields {
  id: string;
  type: string;
  flow?: string;
}

export interface EdgeEntity extends Fields {
  id: string;
  from: string;
  to: string;
  from_port?: string; // absent means "out"
}

export interface FlowEntity extends Fields {
  id: string;
  name?: unknown;
}

export interface FlowDocument extends Fields {
  flows: FlowEntity[];
  nodes: NodeEntity[];
  edges: EdgeEntity[];
}

export type Op =
  | { t: "node_add"; node: NodeEntity }
  | { t: "node_set"; id: string; set?: Fields; unset?: string[] }
  | { t: "node_del"; id: string }
  | { t: "edge_add"; edge: EdgeEntity }
  | { t: "edge_del"; id: string }
  | { t: "flow_add"; flow: FlowEntity }
  | { t: "flow_set"; id: string; set?: Fields; unset?: string[] }
  | { t: "flow_del"; id: string };
