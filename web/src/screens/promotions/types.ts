// The replies of the promotion routes as this screen reads them.
import type { VersionDiff } from "../versions/types";

export interface PromotionSettings {
  approver_role: "editor" | "admin";
  environment: { color: string | null; configured: boolean; name: string; protected: boolean };
  public_key: string | null;
  signing_ready: boolean;
  targets: { environment: string | null; name: string; url: string }[];
  trusted_sources: string[];
}

export type PromotionStatus = "pending" | "approved" | "rejected" | "failed";

export interface PromotionSummary {
  id: number;
  status: PromotionStatus;
  received_at: string;
  source: { name: string; environment: string; version: number; hash: string };
  sent_by: string;
  message: string | null;
  nodes: number;
  edges: number;
  decided_by: string | null;
  decided_at: string | null;
  decision_reason: string | null;
  deployed_version: number | null;
}

export interface PromotionList {
  approver_role: string;
  promotions: PromotionSummary[];
}

export interface PromotionDetail extends PromotionSummary {
  diff: Omit<VersionDiff, "to"> & { to: null };
  missing_vars: string[];
  can_decide: boolean;
  flow: unknown;
}

export interface SendForm {
  target: string;
  version: string;
  message: string;
  includeLookupData: boolean;
}

export interface SendBody {
  target: string;
  version?: number;
  message?: string;
  include_lookup_data: boolean;
}

export interface SendReply {
  target: string;
  remote: unknown;
  [key: string]: unknown;
}
