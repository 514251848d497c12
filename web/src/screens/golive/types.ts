// Replies of the go-live routes and of the posting view.

export type GoLiveStatus = "pending" | "approved" | "rejected" | "cancelled" | "expired";

export interface NodeRef {
  id: string;
  label: string;
  flow: string;
}

export interface GoLiveRequest {
  id: number;
  var: string;
  value: string;
  from_value: string | null;
  nodes: NodeRef[] | null;
  reason: string;
  status: GoLiveStatus;
  environment: string;
  requested_by: string;
  requested_kind: string;
  requested_at: string;
  expires_at: string;
  decided_by: string | null;
  decided_kind: string | null;
  decided_role: string | null;
  decided_at: string | null;
  decision_comment: string | null;
  applied_at: string | null;
}

export interface GoLiveList {
  items: GoLiveRequest[];
  total: number;
}

// A request as the posting view names it.
export interface RequestBrief {
  id: number;
  var: string;
  value: string;
  status: GoLiveStatus;
  reason: string;
  requested_by: string;
  requested_at: string;
  decided_by: string | null;
  decided_role: string | null;
  decided_at: string | null;
  comment: string | null;
}

export interface PostingNode {
  node: string;
  label: string | null;
  flow: string | null;
  kind: string;
  mode: string | null;
  source: string;
  // "live", "read_only", "sandbox_only", "unset" or "other"
  effective: string;
  live: boolean;
  gated: boolean;
  vars: string[];
  signed_off: RequestBrief | null;
  last_decision: RequestBrief | null;
  pending: RequestBrief | null;
  unapproved_live: boolean;
}

export interface Approver {
  role: string;
  users: string[];
  ttl_hours: number;
}

export interface PostingView {
  approver: Approver;
  environment: { configured: boolean; name: string; protected: boolean };
  protected: boolean;
  nodes: PostingNode[];
  requests: RequestBrief[];
}

export interface GoLiveReply {
  ok: true;
  request: GoLiveRequest;
}
