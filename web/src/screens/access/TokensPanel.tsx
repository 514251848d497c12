// Named API tokens: make one (its text shown once), see what each may do and
// when it was last used, revoke one. Revoked and expired tokens stay listed
// for the record.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { Action } from "../../ui/Action";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { localTime, localTimeOr } from "../../ui/time";
import { NewToken } from "./NewToken";
import { TokenForm } from "./TokenForm";
import type { CreatedToken, TokenView } from "./types";

function tokenState(t: TokenView, now: number): string {
  if (t.revoked_at) return `revoked ${localTime(t.revoked_at)}`;
  if (t.expires_at && t.expires_at <= now) return `expired ${localTime(t.expires_at)}`;
  return t.expires_at ? `valid until ${localTime(t.expires_at)}` : "valid, no end";
}

export function TokensPanel() {
  const tokens = useApi<{ tokens: TokenView[] }>("/api/auth/tokens");
  const [made, setMade] = useState<CreatedToken | null>(null);
  const now = Date.now();
  return (
    <section className="panel" id="tokens-panel">
      <h3>API tokens</h3>
      <p className="muted">Tokens let machines and programs call the service. Only the first characters of a token are shown here.</p>
      {made ? (
        <NewToken made={made} onDone={() => setMade(null)} />
      ) : (
        <TokenForm
          onMade={(m) => {
            setMade(m);
            void tokens.reload();
          }}
        />
      )}
      <AsyncView loaded={tokens} what="the tokens" isEmpty={(t) => t.tokens.length === 0} empty="No tokens have been made yet.">
        {({ tokens: rows }) => (
          <Table
            id="tokens-table"
            rowKey={(t) => t.id}
            rows={rows}
            columns={[
              { title: "Name", cell: (t) => t.name },
              { title: "Starts with", cell: (t) => <code>{t.prefix}…</code> },
              { title: "Role", cell: (t) => t.role },
              { title: "Made", cell: (t) => `${localTime(t.created_at)} by ${t.created_by}` },
              { title: "Last used", cell: (t) => localTimeOr(t.last_used_at, "never") },
              { title: "State", cell: (t) => tokenState(t, now) },
              {
                title: "",
                cell: (t) =>
                  t.revoked_at ? null : (
                    <Action
                      id={`token-revoke-${t.id}`}
                      className="danger"
                      label="Revoke"
                      doing={`revoke ${t.name}`}
                      confirm={`Revoke the token “${t.name}”? Whatever uses it is refused from now on; this cannot be undone.`}
                      run={async () => {
                        await api.del(`/api/auth/tokens/${seg(t.id)}`);
                        await tokens.reload();
                      }}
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
