// The dashboard's entry: sign in (single sign-on or the API token), then the
// service's health and status, polled every few seconds. Client-side routes
// use the history API; the service answers every unknown path with index.html.
import "./style.css";
import { ApiError, getJson, request, setCsrf, storedToken, storeToken } from "./api";
import { renderSignIn } from "./signin";
import { renderStatus } from "./status";
import type { HealthReply, MeReply, StatusReply } from "./types";

const POLL_MS = 3000;
const app = document.querySelector<HTMLDivElement>("#app")!;
let timer: number | undefined;
// Who is signed in; null on the sign-in screen. A token sign-in may not know
// its name (an older service has no /api/auth/me).
let signedIn: { me: MeReply | null } | null = null;

function stopPolling(): void {
  if (timer !== undefined) window.clearInterval(timer);
  timer = undefined;
}

function showSignIn(message = ""): void {
  stopPolling();
  signedIn = null;
  setCsrf(null);
  void renderSignIn(app, message, async (token) => {
    await getJson<StatusReply>("/api/status", token);
    storeToken(token);
    signedIn = { me: await getJson<MeReply>("/api/auth/me", token).catch(() => null) };
    showShell();
  });
}

function navigate(path: string): void {
  if (location.pathname !== path) history.pushState(null, "", path);
  showShell();
}

function describe(me: MeReply): string {
  return `${me.name} · ${me.role}${me.mfa ? " · MFA" : ""}`;
}

async function signOut(): Promise<void> {
  stopPolling();
  if (storedToken()) {
    storeToken(null);
    return showSignIn();
  }
  try {
    await request("POST", "/api/auth/logout", null);
  } catch (err) {
    // A session that has already ended is as good as signed out.
    if (!(err instanceof ApiError && err.status === 401)) {
      app.querySelector("#poll-error")!.textContent = `Could not sign out: ${String(err)}`;
      return;
    }
  }
  showSignIn("You are signed out.");
}

function showShell(): void {
  stopPolling();
  const route = location.pathname === "/flows" ? "flows" : "status";
  app.innerHTML = `
    <header class="bar">
      <strong id="service-name">kelm-loom</strong>
      <nav>
        <a href="/" class="${route === "status" ? "current" : ""}">Status</a>
        <a href="/flows" class="${route === "flows" ? "current" : ""}">Flows</a>
      </nav>
      <span id="whoami"></span>
      <button id="signout" type="button">Sign out</button>
    </header>
    <main id="view"></main>
    <p class="error" id="poll-error" role="alert"></p>`;
  if (signedIn?.me) app.querySelector("#whoami")!.textContent = describe(signedIn.me);
  app.querySelectorAll<HTMLAnchorElement>("nav a").forEach((a) =>
    a.addEventListener("click", (event) => {
      event.preventDefault();
      navigate(new URL(a.href).pathname);
    }),
  );
  app.querySelector("#signout")!.addEventListener("click", () => void signOut());
  const view = app.querySelector<HTMLElement>("#view")!;
  if (route === "flows") view.innerHTML = `<h2 id="flows">Flows</h2><p>The flow editor is not part of this build yet.</p>`;
  void refresh(route);
  timer = window.setInterval(() => void refresh(route), POLL_MS);
}

async function refresh(route: string): Promise<void> {
  const token = storedToken();
  const error = app.querySelector<HTMLElement>("#poll-error");
  try {
    const [health, status] = await Promise.all([
      getJson<HealthReply>("/api/health", null),
      getJson<StatusReply>("/api/status", token),
    ]);
    app.querySelector("#service-name")!.textContent = status.name;
    document.title = `${status.name} · kelm-loom`;
    if (route === "status") renderStatus(app.querySelector<HTMLElement>("#view")!, health, status);
    if (error) error.textContent = "";
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) {
      storeToken(null);
      return showSignIn(token ? "Your token is no longer accepted." : "Your session has ended; sign in again.");
    }
    if (error) error.textContent = `Could not reach the service: ${String(err)}`;
  }
}

// The single sign-on callback sends the browser back with `auth_error` when
// the sign-in was refused; show it once and drop it from the address.
function takeAuthError(): string | null {
  const params = new URLSearchParams(location.search);
  const message = params.get("auth_error");
  if (message === null) return null;
  params.delete("auth_error");
  const query = params.toString();
  history.replaceState(null, "", `${location.pathname}${query ? `?${query}` : ""}${location.hash}`);
  return message;
}

async function start(): Promise<void> {
  const authError = takeAuthError();
  if (authError !== null) return showSignIn(authError);
  const token = storedToken();
  if (token) {
    signedIn = { me: await getJson<MeReply>("/api/auth/me", token).catch(() => null) };
    return showShell();
  }
  // A browser session lives in an HttpOnly cookie: only the service can tell
  // whether there is one, and it hands out the session's CSRF value.
  const me = await getJson<MeReply>("/api/auth/me", null).catch(() => null);
  if (me?.csrf) {
    setCsrf(me.csrf);
    signedIn = { me };
    return showShell();
  }
  showSignIn();
}

window.addEventListener("popstate", () => (signedIn ? showShell() : showSignIn()));
void start();
