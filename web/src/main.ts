// The dashboard's entry: sign in with the API token, then the service's
// health and status, polled every few seconds. Client-side routes use the
// history API; the service answers every unknown path with index.html.
import "./style.css";
import { ApiError, getJson, storedToken, storeToken } from "./api";
import { renderStatus } from "./status";
import type { HealthReply, StatusReply } from "./types";

const POLL_MS = 3000;
const app = document.querySelector<HTMLDivElement>("#app")!;
let timer: number | undefined;

function stopPolling(): void {
  if (timer !== undefined) window.clearInterval(timer);
  timer = undefined;
}

function showSignIn(message = ""): void {
  stopPolling();
  app.innerHTML = `
    <main class="signin">
      <h1>kelm-loom</h1>
      <form id="signin">
        <label for="token">API token</label>
        <input id="token" name="token" type="password" autocomplete="off" required />
        <button type="submit">Sign in</button>
        <p class="error" id="signin-error" role="alert"></p>
      </form>
    </main>`;
  app.querySelector("#signin-error")!.textContent = message;
  app.querySelector<HTMLFormElement>("#signin")!.addEventListener("submit", async (event) => {
    event.preventDefault();
    const token = app.querySelector<HTMLInputElement>("#token")!.value.trim();
    try {
      await getJson<StatusReply>("/api/status", token);
      storeToken(token);
      showShell();
    } catch (err) {
      const text = err instanceof ApiError && err.status === 401 ? "That token was not accepted." : String(err);
      app.querySelector("#signin-error")!.textContent = text;
    }
  });
}

function navigate(path: string): void {
  if (location.pathname !== path) history.pushState(null, "", path);
  showShell();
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
      <button id="signout" type="button">Sign out</button>
    </header>
    <main id="view"></main>
    <p class="error" id="poll-error" role="alert"></p>`;
  app.querySelectorAll<HTMLAnchorElement>("nav a").forEach((a) =>
    a.addEventListener("click", (event) => {
      event.preventDefault();
      navigate(new URL(a.href).pathname);
    }),
  );
  app.querySelector("#signout")!.addEventListener("click", () => {
    storeToken(null);
    showSignIn();
  });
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
    if (err instanceof ApiError && err.status === 401) return showSignIn("Your token is no longer accepted.");
    if (error) error.textContent = `Could not reach the service: ${String(err)}`;
  }
}

window.addEventListener("popstate", () => (storedToken() ? showShell() : showSignIn()));
if (storedToken()) showShell();
else showSignIn();
