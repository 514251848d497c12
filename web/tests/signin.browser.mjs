// Browser test of single sign-on: starts the OpenID Connect test provider
// (scripts/peers/oidc.sh) and the real service on a copy of the example
// configuration, then signs users in through headless Chromium: the session
// cookie, /api/auth/me, the CSRF header on a changing call, a session that
// outlives the provider's access token (refreshed at the token endpoint),
// sign-out, and the refusals (admin without MFA, no role, cancelled login).
//
//   node signin.browser.mjs <path to kelm-loom>
// Exits 77 (skipped) when Chromium, playwright-core or the provider's npm
// packages are not installed.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { CHROMIUM, CHROMIUM_ARGS } from "./chromium.mjs";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
const PEER = join(ROOT, "scripts/peers/oidc.sh");
const PROVIDER = "Test IdP";
const CSRF_REFUSAL = "missing or invalid X-Kelm-CSRF header";
// The service raises a provider's access-token lifetime to at least 30 s, so
// a session needs a refresh 30 s after sign-in, however short the provider's.
const REFRESH_DUE_MS = 30_000;

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed`);
const binary = process.argv[2] && resolve(process.argv[2]);
if (!binary) {
  console.error("usage: node signin.browser.mjs <kelm-loom>");
  process.exit(2);
}
let chromium;
try {
  // playwright-core lives in web/node_modules, beside this folder.
  ({ chromium } = createRequire(new URL("../package.json", import.meta.url))("playwright-core"));
} catch {
  skip("playwright-core is not installed (web/node_modules)");
}

const checks = [];
function check(label, ok, detail = "") {
  checks.push({ label, ok });
  console.log(`${ok ? "ok  " : "FAIL"} ${label}${ok || !detail ? "" : `: ${detail}`}`);
  return ok;
}
function checkEqual(label, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  return check(label, a === e, `got ${a}, expected ${e}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// `alg` signs the id_tokens; the provider's key set always holds an RS256
// and an ES256 key, so the service must pick the key by its id.
function startPeer(redirectUri, alg) {
  const run = spawnSync(PEER, ["start", redirectUri], {
    encoding: "utf8",
    env: { ...process.env, OIDC_PEER_ID_TOKEN_ALG: alg, OIDC_PEER_ACCESS_TTL: "2" },
  });
  if (run.status === 77) skip(run.stderr.trim());
  if (run.status !== 0) throw new Error(`oidc.sh start failed: ${run.stderr}`);
  return Object.fromEntries(
    run.stdout
      .trim()
      .split("\n")
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
}

function writeConfig(dir, port, peer) {
  let text = readFileSync(join(ROOT, "examples/config.yaml"), "utf8");
  const replace = (from, to) => {
    if (!text.includes(from)) throw new Error(`examples/config.yaml no longer has "${from}"`);
    text = text.replace(from, to);
  };
  replace("health_check_port: 3000", `health_check_port: ${port}`);
  replace("data_dir: ./data", `data_dir: ${join(dir, "data")}`);
  text += `auth:
  session_ttl_secs: 3600
  oidc:
    issuer: ${peer.OIDC_PEER_ISSUER}
    client_id: ${peer.OIDC_PEER_CLIENT_ID}
    client_secret: ${peer.OIDC_PEER_CLIENT_SECRET}
    redirect_url: http://127.0.0.1:${port}/api/auth/oidc/callback
    provider_name: ${PROVIDER}
    require_mfa_for_admin: true
    role_map:
      kelm-admin: admin
      kelm-editor: editor
      kelm-viewer: viewer
`;
  const path = join(dir, "config.yaml");
  writeFileSync(path, text);
  return path;
}

function startService(config, dir) {
  const env = { ...process.env, NO_COLOR: "1" };
  for (const name of ["KELM_LOG", "KELM_DATA_DIR", "KELM_BIND_ADDR", "KELM_API_TOKEN", "KELM_MASTER_KEY"]) delete env[name];
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [config], { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    const keep = (chunk) => {
      out += chunk;
      if (/HTTP server listening on/.test(out)) resolve({ child, output: () => out });
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    child.on("error", reject);
    child.on("exit", (code) => {
      const failed = new Error(`kelm-loom exited with ${code}:\n${out}`);
      failed.portTaken = /cannot bind HTTP server[\s\S]*Address already in use/.test(out);
      reject(failed);
    });
    // Unreferenced: once the service is up it must not hold the test process.
    setTimeout(() => reject(new Error(`kelm-loom did not start:\n${out}`)), 60_000).unref();
  });
}

// Grant types the provider has issued tokens for, in order.
function grants(peer) {
  const log = readFileSync(join(peer.OIDC_PEER_DIR, "provider.log"), "utf8");
  return [...log.matchAll(/^grant\.success (\S+)$/gm)].map((m) => m[1]);
}

// Calls the API from inside the page, so the browser's cookies go along.
function pageFetch(page, method, path, { csrf, body } = {}) {
  return page.evaluate(
    async ({ method, path, csrf, body }) => {
      const headers = { "Content-Type": "application/json" };
      if (csrf !== undefined) headers["X-Kelm-CSRF"] = csrf;
      const reply = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await reply.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {}
      return { status: reply.status, json, text };
    },
    { method, path, csrf, body },
  );
}

// From the dashboard's sign-in screen through the provider's login form and
// back; resolves with the callback's redirect reply.
async function signIn(page, base, user, { cancel = false } = {}) {
  let callback = null;
  const watch = (response) => {
    if (response.url().startsWith(`${base}/api/auth/oidc/callback`)) callback = response;
  };
  page.on("response", watch);
  await page.locator("#sso-login").click();
  await page.locator("#login").waitFor({ timeout: 10_000 });
  if (cancel) await page.locator("#cancel").click();
  else {
    await page.fill("#login", user);
    await page.locator("#submit").click();
  }
  await page.waitForURL((url) => url.origin === base && !url.pathname.startsWith("/api/"), { timeout: 15_000 });
  page.off("response", watch);
  return callback;
}

async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === "kelm_session");
}

async function fullSignIn(browser, base, peer) {
  const context = await browser.newContext();
  const page = await context.newPage();
  // Start on a client-side route: the sign-in brings the user back to it.
  await page.goto(`${base}/flows`);
  const link = page.locator("#sso-login");
  await link.waitFor({ timeout: 10_000 });
  checkEqual("the sign-in screen offers single sign-on by the provider's label", await link.textContent(), `Sign in with ${PROVIDER}`);
  check("the token form is offered beside it (token_login)", await page.locator("#token").isVisible());

  const callback = await signIn(page, base, "admin-mfa");
  check("the callback answers 302", callback?.status() === 302, String(callback?.status()));
  checkEqual("the callback sends the browser back to where it started", callback?.headers().location, "/flows");
  await page.locator("#flows").waitFor({ timeout: 10_000 });
  const who = page.locator("#whoami");
  await who.filter({ hasText: "Ada Admin" }).waitFor({ timeout: 10_000 });
  checkEqual("the dashboard shows who signed in", await who.textContent(), "Ada Admin · admin · MFA");

  const cookie = await sessionCookie(context);
  check(
    "the session cookie is HttpOnly, SameSite=Lax, path /",
    cookie?.httpOnly === true && cookie.sameSite === "Lax" && cookie.path === "/",
    JSON.stringify(cookie),
  );
  check("the state cookie is cleared", !(await context.cookies()).some((c) => c.name === "kelm_oidc_state"));

  const me = await pageFetch(page, "GET", "/api/auth/me");
  checkEqual(
    "/api/auth/me describes the session",
    me.json && { kind: me.json.kind, name: me.json.name, email: me.json.email, role: me.json.role, mfa: me.json.mfa },
    { kind: "user", name: "Ada Admin", email: "ada@example.test", role: "admin", mfa: true },
  );
  const csrf = me.json?.csrf;
  check("/api/auth/me gives the CSRF value and the session end", typeof csrf === "string" && csrf.length > 0 &&
    Number.isInteger(me.json?.session_expires_at));

  const body = { name: "made-in-browser", role: "viewer" };
  const bare = await pageFetch(page, "POST", "/api/auth/tokens", { body });
  check("a changing call without the CSRF header is refused", bare.status === 403 && bare.json?.error === CSRF_REFUSAL,
    `${bare.status} ${bare.text}`);
  const wrong = await pageFetch(page, "POST", "/api/auth/tokens", { body, csrf: `${csrf}x` });
  check("a changing call with a wrong CSRF value is refused", wrong.status === 403 && wrong.json?.error === CSRF_REFUSAL,
    `${wrong.status} ${wrong.text}`);
  const made = await pageFetch(page, "POST", "/api/auth/tokens", { body, csrf });
  check("with the CSRF header the call passes", made.status === 201 && /^klx_/.test(made.json?.token ?? ""),
    `${made.status} ${made.text}`);
  if (made.json?.token) {
    const asToken = await fetch(`${base}/api/auth/me`, { headers: { Authorization: `Bearer ${made.json.token}` } });
    const meToken = await asToken.json().catch(() => null);
    checkEqual("the token made in the browser works as a bearer token",
      meToken && { kind: meToken.kind, name: meToken.name, role: meToken.role },
      { kind: "token", name: "made-in-browser", role: "viewer" });
  }

  // Wait past the provider's access token without polling, then come back:
  // the first request finds the refresh due and goes to the token endpoint.
  const signedInAt = Date.now();
  await page.goto("about:blank");
  const refreshesBefore = grants(peer).filter((g) => g === "refresh_token").length;
  await new Promise((resolve) => setTimeout(resolve, REFRESH_DUE_MS + 2_000 - (Date.now() - signedInAt)));
  await page.goto(`${base}/`);
  await who.filter({ hasText: "Ada Admin" }).waitFor({ timeout: 15_000 });
  const refreshes = grants(peer).filter((g) => g === "refresh_token").length;
  check("the due session was refreshed at the provider's token endpoint", refreshes > refreshesBefore,
    `refresh grants: ${refreshesBefore} before, ${refreshes} after`);
  const meAfter = await pageFetch(page, "GET", "/api/auth/me");
  check("after the refresh the session still works, with its CSRF value",
    meAfter.status === 200 && meAfter.json?.csrf === csrf && meAfter.json?.mfa === true, `${meAfter.status} ${meAfter.text}`);
  const again = await pageFetch(page, "POST", "/api/auth/tokens", { body: { name: "after-refresh", role: "viewer" }, csrf });
  check("a changing call after the refresh passes", again.status === 201, `${again.status} ${again.text}`);

  const oldCookie = (await sessionCookie(context))?.value;
  await page.locator("#signout").click();
  await page.locator("#signin-error").filter({ hasText: "signed out" }).waitFor({ timeout: 10_000 });
  check("sign-out drops the session cookie", (await sessionCookie(context)) === undefined);
  const after = await pageFetch(page, "GET", "/api/auth/me");
  checkEqual("after sign-out /api/auth/me is 401", after.status, 401);
  const replay = await fetch(`${base}/api/auth/me`, { headers: { Cookie: `kelm_session=${oldCookie}` } });
  checkEqual("the old session cookie no longer works", replay.status, 401);
  await context.close();
}

// Sign-ins the service must refuse: the dashboard shows the reason, and no
// session cookie is left behind.
const REFUSALS = [
  {
    label: "an admin without MFA",
    user: "admin",
    message: "Sign-in failed: administrators must sign in with multi-factor authentication (the identity provider did not report it)",
  },
  {
    label: "a user without a role",
    user: "norole",
    message: "Sign-in failed: your account has no role for this connector (role claim / role_map)",
  },
  {
    label: "a login cancelled at the provider",
    cancel: true,
    message: "Sign-in failed: the identity provider returned an error: access_denied (User cancelled)",
  },
];

async function refusedSignIns(browser, base) {
  for (const { label, user, cancel, message } of REFUSALS) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${base}/`);
    await page.locator("#sso-login").waitFor({ timeout: 10_000 });
    const callback = await signIn(page, base, user, { cancel });
    const expected = `/?${new URLSearchParams({ auth_error: message })}`;
    checkEqual(`${label}: the callback redirects with the reason`, callback?.headers().location, expected);
    const error = page.locator("#signin-error");
    await error.filter({ hasText: "Sign-in failed" }).waitFor({ timeout: 10_000 });
    checkEqual(`${label}: the sign-in screen shows the reason`, await error.textContent(), message);
    check(`${label}: the reason is taken out of the address`, !page.url().includes("auth_error"), page.url());
    check(`${label}: no session cookie`, (await sessionCookie(context)) === undefined);
    await context.close();
  }
}

// The role claim through role_map, for the roles below admin; a claim value
// the map does not know is ignored.
async function mappedRoles(browser, base) {
  for (const [user, expected] of [
    ["editor", "Edith Editor · editor"],
    ["viewer", "Victor Viewer · viewer"],
  ]) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${base}/`);
    await page.locator("#sso-login").waitFor({ timeout: 10_000 });
    await signIn(page, base, user);
    const who = page.locator("#whoami");
    await who.filter({ hasText: expected.split(" · ")[0] }).waitFor({ timeout: 10_000 });
    checkEqual(`${user}: signed in with the mapped role`, await who.textContent(), expected);
    await context.close();
  }
}

// What the sign-ins above must have left in the audit log, read through the
// API with the token the service generated on its first run.
const MFA_REFUSAL = REFUSALS[0].message.replace("Sign-in failed: ", "");
const NO_ROLE = REFUSALS[1].message.replace("Sign-in failed: ", "");
const CANCELLED = REFUSALS[2].message.replace("Sign-in failed: ", "");
const AUDITED = [
  ["the MFA admin's sign-in", { action: "auth.login", result: "ok", actor: "Ada Admin", detail: { via: "oidc", role: "admin", mfa: true } }],
  ["the CSRF refusals", { action: "auth.csrf", result: "denied", actor: "Ada Admin", status: 403 }],
  ["the token made with the session", { action: "token.create", result: "ok", actor: "Ada Admin", actor_kind: "user" }],
  ["the sign-out", { action: "auth.logout", result: "ok", actor: "Ada Admin" }],
  ["the admin refused for MFA", { action: "auth.login", result: "denied", actor: "Alan Admin", detail: { via: "oidc", error: MFA_REFUSAL } }],
  ["the user without a role", { action: "auth.login", result: "denied", actor: "Nora Nobody", detail: { via: "oidc", error: NO_ROLE } }],
  ["the cancelled login", { action: "auth.login", result: "denied", actor: "anonymous", detail: { via: "oidc", error: CANCELLED } }],
];

// JSON text with object members sorted, so that equal values compare equal
// whatever order their members came in.
const canonical = (value) =>
  JSON.stringify(value, (key, v) =>
    v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort()) : v,
  );

// Every member named in `want` has exactly that value in the entry.
function matches(entry, want) {
  return Object.entries(want).every(([key, value]) => canonical(entry[key]) === canonical(value));
}

async function auditTrail(base, dir) {
  const token = readFileSync(join(dir, "data", "api_token"), "utf8").trim();
  const reply = await fetch(`${base}/api/audit?limit=1000`, { headers: { Authorization: `Bearer ${token}` } });
  const entries = (await reply.json())?.entries ?? [];
  check("the audit log can be read with the generated token", reply.status === 200 && entries.length > 0, String(reply.status));
  for (const [label, want] of AUDITED) {
    check(`audit log: ${label}`, entries.some((e) => matches(e, want)), JSON.stringify(want));
  }
}

// One provider and one service, each in the temporary directory `dir`.
// Another process of a parallel test run may take the port between its
// choice and the service's bind; the provider knows the port from its
// redirect address, so the pair starts again on another.
const pairs = [];
async function startPair(alg) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    // First the provider: when it is not installed the test ends here, skipped.
    const pair = { alg, base, peer: startPeer(`${base}/api/auth/oidc/callback`, alg) };
    pair.dir = mkdtempSync(join(tmpdir(), "kelm-signin-"));
    try {
      pair.service = await startService(writeConfig(pair.dir, port, pair.peer), pair.dir);
    } catch (e) {
      if (!e.portTaken || attempt >= 5) {
        pairs.push(pair);
        throw e;
      }
      spawnSync(PEER, ["stop", pair.peer.OIDC_PEER_DIR]);
      rmSync(pair.dir, { recursive: true, force: true });
      continue;
    }
    pairs.push(pair);
    return pair;
  }
}

let browser;
try {
  // The first provider before the browser: a missing provider skips the test.
  const es = await startPair("ES256");
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const config = await (await fetch(`${es.base}/api/auth/config`)).json();
  checkEqual("/api/auth/config names the provider", config, {
    oidc: { enabled: true, login_url: "/api/auth/oidc/login", provider: PROVIDER },
    token_login: true,
  });
  // Each scenario runs in its own browser context; one that breaks off does
  // not hide the others' results. The roles below admin sign in with RS256
  // id_tokens, everything else with ES256 ones.
  for (const [label, scenario] of [
    ["sign-in as the MFA admin", () => fullSignIn(browser, es.base, es.peer)],
    ["refused sign-ins", () => refusedSignIns(browser, es.base)],
    ["audit trail", () => auditTrail(es.base, es.dir)],
    ["mapped roles", async () => {
      const rs = await startPair("RS256");
      await mappedRoles(browser, rs.base);
    }],
  ]) {
    await scenario().catch((err) => check(label, false, String(err && err.stack ? err.stack : err)));
  }
} catch (err) {
  check("browser run", false, String(err && err.stack ? err.stack : err));
}
const failed = checks.filter((c) => !c.ok);
if (browser) await browser.close().catch(() => {});
for (const { alg, dir, peer, service } of pairs) {
  try {
    if (failed.length > 0 && service) console.log(`--- kelm-loom output (${alg})\n${service.output()}`);
    if (failed.length > 0 && peer) {
      console.log(`--- provider log (${alg})\n${readFileSync(join(peer.OIDC_PEER_DIR, "provider.log"), "utf8")}`);
    }
  } finally {
    if (service) service.child.kill();
    if (peer) spawnSync(PEER, ["stop", peer.OIDC_PEER_DIR]);
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
}
console.log(failed.length === 0 ? "all checks passed" : `FAILED: ${failed.map((c) => c.label).join("; ")}`);
process.exit(failed.length === 0 ? 0 : 1);
