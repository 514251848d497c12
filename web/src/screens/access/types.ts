// Users (made by single sign-on) and named API tokens, as the admin routes
// under /api/auth describe them. A token's secret text appears only in the
// reply that creates it.
import type { Role } from "../../api/types";

export interface UserView {
  id: string;
  subject: string;
  email: string | null;
  name: string | null;
  role: Role;
  idp_role: Role | null;
  role_override: Role | null;
  disabled: boolean;
  last_login_at: number | null;
  created_at: number;
}

export interface TokenView {
  id: string;
  name: string;
  prefix: string;
  role: Role;
  created_at: number;
  created_by: string;
  expires_at: number | null;
  last_used_at: number | null;
  revoked_at: number | null;
}

export interface CreatedToken {
  token: string;
  info: TokenView;
}

export const ROLES: Role[] = ["viewer", "operator", "editor", "admin"];
