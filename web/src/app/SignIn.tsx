// The sign-in screen: single sign-on through the configured identity
// provider and the API-token form, each shown when GET /api/auth/config
// says it is on. Without an answer the token form is shown alone.
import { useEffect, useState, type FormEvent } from "react";
import { api, ApiError } from "../api/client";
import type { AuthConfigReply } from "../api/types";
import { describeError } from "../ui/errors";

export function SignIn({ message, onToken }: { message: string; onToken: (token: string) => Promise<void> }) {
  const [config, setConfig] = useState<AuthConfigReply | null | undefined>(undefined);
  const [error, setError] = useState(message);
  const [token, setToken] = useState("");

  useEffect(() => {
    api
      .get<AuthConfigReply>("/api/auth/config", { token: null })
      .then(setConfig)
      .catch(() => setConfig(null));
  }, []);
  useEffect(() => setError(message), [message]);

  if (config === undefined) return <main className="signin" />;
  const sso = config?.oidc.enabled ? config.oidc : null;
  const tokenLogin = config === null || config.token_login;
  // Come back to the screen the user asked for.
  const returnTo = location.pathname + location.search;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    try {
      await onToken(token.trim());
    } catch (err) {
      setError(err instanceof ApiError && err.status === 401 ? "That token was not accepted." : describeError(err, "sign in"));
    }
  };

  return (
    <main className="signin">
      <h1>kelm-loom</h1>
      {sso && (
        <a id="sso-login" className="button" href={`${sso.login_url}?return_to=${encodeURIComponent(returnTo)}`}>
          Sign in with {sso.provider ?? "single sign-on"}
        </a>
      )}
      {sso && tokenLogin && (
        <p className="muted" id="signin-or">
          or
        </p>
      )}
      {tokenLogin && (
        <form id="signin" onSubmit={(e) => void submit(e)}>
          <label htmlFor="token">API token</label>
          <input id="token" name="token" type="password" autoComplete="off" required value={token} onChange={(e) => setToken(e.target.value)} />
          <button type="submit">Sign in</button>
        </form>
      )}
      <p className="error" id="signin-error" role="alert">
        {error || (!sso && !tokenLogin ? "No way of signing in is configured." : "")}
      </p>
    </main>
  );
}
