// Who is signed in, shared with every screen.
import { createContext, useContext } from "react";
import type { MeReply, Role } from "../api/types";

export interface Session {
  // null when a token sign-in could not learn its name (no /api/auth/me).
  me: MeReply | null;
  signOut: () => void;
}

export const SessionContext = createContext<Session>({ me: null, signOut: () => {} });

export function useSession(): Session {
  return useContext(SessionContext);
}

const RANK: Record<Role, number> = { viewer: 0, operator: 1, editor: 2, admin: 3 };

// Whether the caller's role reaches `needed`. A caller whose role is unknown
// is let through: the service decides, and its refusal is shown in words.
export function hasRole(me: MeReply | null, needed: Role): boolean {
  return me === null || RANK[me.role] >= RANK[needed];
}
