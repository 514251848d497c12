// Browser test of the embedded dashboard: starts the test server on a fresh
// configuration, signs in through Chromium with the configured token, sees the
// status screen with the service's name, and reloads a client-side route.
//
//   node dashboard.browser.mjs <path to kelm_dashboard_test_server>
// Exits 77 (skipped) when Chromium is not installed.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { CHROMIUM, CHROMIUM_ARGS } from "./chromium.mjs";

const NAME = "press-line-7";
const TOKEN = "browser-test-token-5f2c9a";

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed`);
  process.exit(77);
}
const serverPath = process.argv[2];
if (!serverPath) {
  console.error("usage: node dashboard.browser.mjs <kelm_dashboard_test_server>");
  process.exit(2);
}
// playwright-core lives in web/node_modules, beside this folder.
const require = createRequire(new URL("../package.json", import.meta.url));
const { chromium } = require("playwright-core");

const dir = mkdtempSync(join(tmpdir(), "kelm-dashboard-"));
const config = join(dir, "config.yaml");
writeFileSync(config, `connector:\n  name: ${NAME}\n  api_token: ${TOKEN}\n  bind_addr: 127.0.0.1\n`);

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverPath, [config, "0"], { stdio: ["ignore", "pipe", "inherit"] });
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(seen);
      if (m) resolve({ child, base: `http://127.0.0.1:${m[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
    // Unreferenced: once the server is up it must not hold the test process.
    setTimeout(() => reject(new Error("server did not start")), 20000).unref();
  });
}

const checks = [];
function check(label, ok, detail = "") {
  checks.push({ label, ok });
  console.log(`${ok ? "ok  " : "FAIL"} ${label}${ok || !detail ? "" : `: ${detail}`}`);
}

let server;
let context;
try {
  server = await startServer();
  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());

  const first = await page.goto(`${server.base}/`);
  check("/ serves index.html", first.status() === 200 && first.headers()["content-type"] === "text/html");
  await page.locator("#token").waitFor();

  await page.fill("#token", "wrong-token");
  await page.click("button[type=submit]");
  await page.locator("#signin-error").filter({ hasText: "not accepted" }).waitFor({ timeout: 10000 });
  check("a wrong token is refused", true);

  await page.fill("#token", TOKEN);
  await page.click("button[type=submit]");
  const title = page.locator("#status h2");
  await title.filter({ hasText: NAME }).waitFor({ timeout: 10000 });
  check("signed in, the status screen names the service", (await page.locator("#service-name").textContent()) === NAME);
  check("health shows ok", (await page.locator("#health").textContent()) === "ok");

  const reload = await page.goto(`${server.base}/flows`);
  check(
    "a client-side route reloads as index.html",
    reload.status() === 200 && reload.headers()["content-type"] === "text/html",
  );
  await page.locator("#flows").waitFor({ timeout: 10000 });
  await page.locator("#service-name").filter({ hasText: NAME }).waitFor({ timeout: 10000 });
  check("the reloaded route shows its screen, still signed in", true);
} catch (err) {
  check("browser run", false, String(err && err.stack ? err.stack : err));
} finally {
  if (context) await context.close().catch(() => {});
  if (server) server.child.kill();
  rmSync(dir, { recursive: true, force: true });
}
const failed = checks.filter((c) => !c.ok).length;
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
