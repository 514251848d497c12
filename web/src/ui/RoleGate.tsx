// Shows its children only to callers whose role reaches `role`; everybody
// else reads who may do it and whom to ask, instead of a form that would
// only be refused.
import type { ReactNode } from "react";
import type { Role } from "../api/types";
import { hasRole, useSession } from "../app/session";

const WHO: Record<Role, string> = { viewer: "viewers", operator: "operators", editor: "editors", admin: "administrators" };

export function RoleGate({ role, doing, children }: { role: Role; doing: string; children: ReactNode }) {
  const { me } = useSession();
  if (hasRole(me, role)) return <>{children}</>;
  return (
    <p className="muted" id="needs-role">
      Only {WHO[role]} can {doing}. You are signed in as {me?.name} with the {me?.role} role; ask an administrator if you need this.
    </p>
  );
}
