// The sign-in screen: single sign-on through the configured identity
// provider and the API-token form, each shown when GET /api/auth/config
// says it is on. Without an answer the token form is shown alone.
import { ApiError, getJson } from "./api";
import type { AuthConfigReply } from "./types";

export async function renderSignIn(
  app: HTMLElement,
  message: string,
  onToken: (token: string) => Promise<void>,
): Promise<void> {
  let config: AuthConfigReply | null = null;
  try {
    config = await getJson<AuthConfigReply>("/api/auth/config", null);
  } catch {
    config = null;
  }
  const sso = config?.oidc.enabled ? config.oidc : null;
  const tokenLogin = config === null || config.token_login;

  app.innerHTML = `
    <main class="signin">
      <h1>kelm-loom</h1>
      <a id="sso-login" class="button" hidden></a>
      <p class="muted" id="signin-or" hidden>or</p>
      <form id="signin" hidden>
        <label for="token">API token</label>
        <input id="token" name="token" type="password" autocomplete="off" required />
        <button type="submit">Sign in</button>
      </form>
      <p class="error" id="signin-error" role="alert"></p>
    </main>`;
  const error = app.querySelector<HTMLElement>("#signin-error")!;
  error.textContent = message || (!sso && !tokenLogin ? "No way of signing in is configured." : "");

  if (sso) {
    const link = app.querySelector<HTMLAnchorElement>("#sso-login")!;
    // Come back to the screen the user asked for.
    const returnTo = location.pathname + location.search;
    link.href = `${sso.login_url}?return_to=${encodeURIComponent(returnTo)}`;
    link.textContent = `Sign in with ${sso.provider ?? "single sign-on"}`;
    link.hidden = false;
  }
  if (!tokenLogin) return;
  app.querySelector<HTMLElement>("#signin-or")!.hidden = !sso;
  const form = app.querySelector<HTMLFormElement>("#signin")!;
  form.hidden = false;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const token = app.querySelector<HTMLInputElement>("#token")!.value.trim();
    try {
      await onToken(token);
    } catch (err) {
      error.textContent = err instanceof ApiError && err.status === 401 ? "That token was not accepted." : String(err);
    }
  });
}
