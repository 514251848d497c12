// Shared by the dashboard's end-to-end tests: the real service on a fresh
// data directory, headless Chromium, signing in, checks and screenshots.
//
// A test file is `node <name>.e2e.mjs <path to kelm-loom>`; it exits 77
// (skipped) when Chromium or playwright-core is missing.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { CHROMIUM, CHROMIUM_ARGS } from "./chromium.mjs";

export const ROOT = fileURLToPath(new URL("../../", import.meta.url));

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

// playwright-core lives in web/node_modules, beside this folder.
export function loadChromium() {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed`);
  try {
    return createRequire(new URL("../package.json", import.meta.url))("playwright-core").chromium;
  } catch {
    skip("playwright-core is not installed (web/node_modules)");
  }
}

export function binaryArg() {
  const binary = process.argv[2] && resolve(process.argv[2]);
  if (!binary) {
    console.error(`usage: node ${process.argv[1]} <kelm-loom>`);
    process.exit(2);
  }
  return binary;
}

// Pass/fail lines as the test goes; `finish` exits with the verdict.
export function checker() {
  const checks = [];
  const check = (label, ok, detail = "") => {
    checks.push({ label, ok });
    console.log(`${ok ? "ok  " : "FAIL"} ${label}${ok || !detail ? "" : `: ${detail}`}`);
    return ok;
  };
  const finish = () => {
    const failed = checks.filter((c) => !c.ok).length;
    console.log(`${checks.length - failed} passed, ${failed} failed`);
    process.exit(failed === 0 && checks.length > 0 ? 0 : 1);
  };
  return { check, finish };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the built service on a copy of the example configuration with its
// own port and data directory. `config` is YAML appended to the copy;
// `connector` is YAML lines added to its `connector` section (indented two
// spaces); `flow` (an object) is written as the data directory's flow.json
// first; `port` fixes the port (for addresses that must be known before the
// start).
// Resolves once it listens, with its address, the API token it generated,
// and stop().
export async function startService(binary, { config = "", connector = "", flow = null, env: extraEnv = {}, port: fixedPort = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "kelm-web-e2e-"));
  const port = fixedPort ?? (await freePort());
  let text = readFileSync(join(ROOT, "examples/config.yaml"), "utf8");
  for (const [from, to] of [
    ["health_check_port: 3000", `health_check_port: ${port}`],
    ["data_dir: ./data", `data_dir: ${join(dir, "data")}${connector ? `\n${connector.replace(/\n$/, "")}` : ""}`],
  ]) {
    if (!text.includes(from)) throw new Error(`examples/config.yaml no longer has "${from}"`);
    text = text.replace(from, to);
  }
  mkdirSync(join(dir, "data"), { recursive: true });
  if (flow) writeFileSync(join(dir, "data", "flow.json"), JSON.stringify(flow));
  const configPath = join(dir, "config.yaml");
  writeFileSync(configPath, text + config);

  const env = { ...process.env, NO_COLOR: "1", ...extraEnv };
  for (const name of ["KELM_LOG", "KELM_DATA_DIR", "KELM_BIND_ADDR", "KELM_API_TOKEN", "KELM_MASTER_KEY"]) {
    if (!(name in extraEnv)) delete env[name];
  }
  const child = spawn(binary, [configPath], { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  await new Promise((resolve, reject) => {
    const keep = (chunk) => {
      out += chunk;
      if (/HTTP server listening on/.test(out)) resolve();
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`kelm-loom exited with ${code}:\n${out}`)));
    setTimeout(() => reject(new Error(`kelm-loom did not start:\n${out}`)), 60_000);
  });
  const token = readFileSync(join(dir, "data", "api_token"), "utf8").trim();
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    token,
    dir,
    output: () => out,
    // Calls the API with the service's token, outside the browser.
    api: async (method, path, body) => {
      const reply = await fetch(base + path, {
        method,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const textBody = await reply.text();
      let json = null;
      try {
        json = JSON.parse(textBody);
      } catch {}
      return { status: reply.status, json, text: textBody };
    },
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A headless Chromium with its own profile; newContext() gives separate
// browser sessions (two users) from the one browser.
export async function launchBrowser() {
  const chromium = loadChromium();
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Signs in on the token form and waits for the shell.
export async function signInWithToken(page, base, token, path = "/") {
  await page.goto(base + path);
  await page.locator("#token").waitFor({ timeout: 15_000 });
  await page.fill("#token", token);
  await page.click("#signin button[type=submit]");
  await page.locator("#signout").waitFor({ timeout: 15_000 });
}

// A screenshot kept as a test artifact (never committed): in
// $KELM_WEB_ARTIFACTS, or build/web-artifacts of the checkout.
export async function screenshot(page, name) {
  const dir = process.env.KELM_WEB_ARTIFACTS || join(ROOT, "build", "web-artifacts");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true }).catch(() => {});
}

// Runs `body` with a started service and browser, always cleaning up; any
// exception is a failed check.
export async function run(body, options = {}) {
  const binary = binaryArg();
  loadChromium();
  const { check, finish } = checker();
  let service;
  let browser;
  try {
    service = await startService(binary, options);
    browser = await launchBrowser();
    await body({ service, browser, check });
  } catch (err) {
    check("browser run", false, String(err && err.stack ? err.stack : err));
    if (service) console.log(service.output().split("\n").slice(-40).join("\n"));
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (service) await service.stop();
  }
  finish();
}

// A named API token of `role` ("viewer", "operator", ...) made with the
// service's admin token, for checking what a lesser role is shown.
export async function tokenWithRole(service, role) {
  const made = await service.api("POST", "/api/auth/tokens", { name: `e2e-${role}`, role });
  if (made.status !== 201) throw new Error(`could not make a ${role} token: ${made.status} ${made.text}`);
  return made.json.token;
}

// The OpenID Connect test provider (scripts/peers/oidc.sh) for a service on
// `port`: started now, stopped when the test process exits. Skips the test
// (exit 77) when the provider is not installed. Returns its KEY=VALUE lines.
export function startOidcPeer(port, env = {}) {
  const peer = join(ROOT, "scripts/peers/oidc.sh");
  const started = spawnSync(peer, ["start", `http://127.0.0.1:${port}/api/auth/oidc/callback`], {
    encoding: "utf8",
    env: { ...process.env, ...env },
  });
  if (started.status === 77) skip(started.stderr.trim());
  if (started.status !== 0) throw new Error(`oidc.sh start failed: ${started.stderr}`);
  const values = Object.fromEntries(
    started.stdout
      .trim()
      .split("\n")
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
  process.on("exit", () => spawnSync(peer, ["stop", values.OIDC_PEER_DIR]));
  return values;
}

// The `auth` section that points the service at the test provider, with the
// provider's role claims mapped onto the service's roles.
export function oidcConfig(peer, port, providerName) {
  return `auth:
  oidc:
    issuer: ${peer.OIDC_PEER_ISSUER}
    client_id: ${peer.OIDC_PEER_CLIENT_ID}
    client_secret: ${peer.OIDC_PEER_CLIENT_SECRET}
    redirect_url: http://127.0.0.1:${port}/api/auth/oidc/callback
    provider_name: ${providerName}
    role_map:
      kelm-admin: admin
      kelm-editor: editor
      kelm-viewer: viewer
`;
}

// From the sign-in screen through the test provider's form as `user`, back
// to the service. A browser the provider still knows skips the form.
export async function signInWithProvider(page, base, user) {
  const callback = page.waitForResponse((r) => r.url().startsWith(`${base}/api/auth/oidc/callback`), { timeout: 30_000 });
  await page.locator("#sso-login").click();
  const form = page.locator("#login");
  const shown = await Promise.race([form.waitFor({ timeout: 15_000 }).then(() => true), callback.then(() => false)]);
  if (shown) {
    await page.fill("#login", user);
    await page.locator("#submit").click();
  }
  await callback;
  await page.waitForURL((url) => url.origin === base && !url.pathname.startsWith("/api/"), { timeout: 15_000 });
}
