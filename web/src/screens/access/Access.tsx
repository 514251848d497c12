// Who may use the service: the people who sign in through single sign-on
// and the named API tokens of machines and programs. Administrators only.
import { RoleGate } from "../../ui/RoleGate";
import { TokensPanel } from "./TokensPanel";
import { UsersPanel } from "./UsersPanel";
import "./access.css";

export default function Access() {
  return (
    <section id="access-screen">
      <h2 id="access">Users and tokens</h2>
      <RoleGate role="admin" doing="manage users and tokens">
        <UsersPanel />
        <TokensPanel />
      </RoleGate>
    </section>
  );
}
