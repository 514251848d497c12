// The replies of the variables routes.

export type VarSource = "config" | "file" | "file_override";

export interface VarEntry {
  name: string;
  value: string;
  source: VarSource;
  editable: boolean;
}

export interface VarsReply {
  vars: VarEntry[];
  names_referenced: string[];
  undefined: string[];
}

export interface NodeRef {
  id: string;
  label: string;
  flow: string;
}

// The 409 body of a change that would make posting nodes post for real in a
// protected environment.
export interface GoLiveRefusal {
  ok: false;
  code: "go_live_required";
  error: string;
  nodes: NodeRef[];
  how: string;
}
