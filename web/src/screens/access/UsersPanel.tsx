// The people who have signed in through single sign-on: the role the
// identity provider gives them, an administrator's override, and disabling
// an account (which also ends its open sessions).
import { api, seg } from "../../api/client";
import { Action } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { localTime } from "../../ui/time";
import { RoleChoice } from "./RoleChoice";
import type { UserView } from "./types";

export function UsersPanel() {
  const users = useApi<{ users: UserView[] }>("/api/auth/users");
  const update = async (user: UserView, change: Partial<Pick<UserView, "role_override" | "disabled">>) => {
    await api.put(`/api/auth/users/${seg(user.id)}`, change);
    await users.reload();
  };
  return (
    <section className="panel" id="users-panel">
      <h3>Users</h3>
      <p className="muted">
        People appear here after they first sign in through single sign-on. Their role comes from the identity provider unless
        you set one here; disabling a user ends their open sessions at once.
      </p>
      <AsyncView loaded={users} what="the users" isEmpty={(u) => u.users.length === 0} empty="Nobody has signed in through single sign-on yet.">
        {({ users: rows }) => (
          <Table
            id="users-table"
            rowKey={(u) => u.id}
            rows={rows}
            columns={[
              { title: "Name", cell: (u) => u.name ?? u.subject },
              { title: "E-mail", cell: (u) => u.email },
              {
                title: "Role",
                cell: (u) => (
                  <RoleChoice
                    id={`user-role-${u.id}`}
                    value={u.role_override}
                    fallback={`as the identity provider says (${u.idp_role ?? "viewer"})`}
                    doing={`change the role of ${u.name ?? u.subject}`}
                    onChange={(role) => update(u, { role_override: role })}
                  />
                ),
              },
              { title: "Last sign-in", cell: (u) => localTime(u.last_login_at) },
              { title: "First sign-in", cell: (u) => localTime(u.created_at) },
              {
                title: "Account",
                cell: (u) =>
                  u.disabled ? (
                    <Action id={`user-enable-${u.id}`} className="secondary" label="Disabled — enable" doing="enable the user" run={() => update(u, { disabled: false })} />
                  ) : (
                    <Action
                      id={`user-disable-${u.id}`}
                      className="danger"
                      label="Disable"
                      doing="disable the user"
                      confirm={`Disable ${u.name ?? u.subject}? Their open sessions end at once.`}
                      run={() => update(u, { disabled: true })}
                    />
                  ),
              },
            ]}
          />
        )}
      </AsyncView>
    </section>
  );
}
