// Shared by the dashboard's end-to-end tests: the real service on a fresh
// data directory, headless Chromium, signing in, checks and screenshots.
//
// A test file is `node <name>.e2e.mjs <path to kelm-loom>`; it exits 77
// (skipped) when Chromium or playwright-core is missing.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { CHROMIUM, CHROMIUM_ARGS } from "./chromium.mjs";
import { freePort, startService, tokenWithRole } from "../../tests/harness/service.mjs";

export { freePort, startService, tokenWithRole };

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
