// The promotions screen on two running services, each with its own data
// directory and port: the development instance shows its key and sends its
// live version with a message; the protected production instance, which
// trusts that key, lists it in its inbox, shows the changes against its
// live flow, refuses a rejection without a reason, and approves it with a
// message: the new version is listed in its history. A viewer of the inbox
// sees no deciding controls and the service refuses a forced approval.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binaryArg, launchBrowser, loadChromium, checker, ROOT, screenshot, signInWithToken, startService, tokenWithRole } from "./harness.mjs";

const binary = binaryArg();
loadChromium();
const { check, finish } = checker();
const work = mkdtempSync(join(tmpdir(), "kelm-promo-e2e-"));
const keyFile = join(work, "dev.key");

// The development instance's signing key, made by the promotion command
// before either service starts, so the production one can trust it.
function makeKey() {
  const config = join(work, "keygen.yaml");
  const text = readFileSync(join(ROOT, "examples/config.yaml"), "utf8").replace("data_dir: ./data", `data_dir: ${join(work, "data")}`);
  writeFileSync(config, `${text}\npromotion:\n  name: dev\n  key_file: ${keyFile}\n`);
  const made = spawnSync(binary, ["promotion", "keygen", "--config", config], { encoding: "utf8", env: { ...process.env, KELM_DATA_DIR: "" } });
  if (made.status !== 0) throw new Error(`promotion keygen: ${made.stderr}`);
  return /Public key: (\S+)/.exec(made.stdout)[1];
}

const FLOW = (label) => ({
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "src", type: "source", flow: "main", match: "orders:web", x: 100, y: 100 },
    { id: "keep", type: "sink", flow: "main", sink: "storage", label, x: 300, y: 100 },
  ],
  edges: [{ id: "e1", from: "src", to: "keep" }],
});

let dev;
let prod;
let browser;
try {
  const publicKey = makeKey();
  prod = await startService(binary, {
    config: `\nenvironment:\n  name: production\n  protected: true\npromotion:\n  name: prod\n  approver_role: editor\n  trusted_sources:\n    - name: dev\n      public_key: ${publicKey}\n`,
  });
  const line = await prod.api("POST", "/api/auth/tokens", { name: "dev-line", role: "editor" });
  dev = await startService(binary, {
    config: `\nenvironment:\n  name: development\npromotion:\n  name: dev\n  key_file: ${keyFile}\n  targets:\n    - name: production\n      url: ${prod.base}/\n      token: ${line.json.token}\n`,
  });
  const deployed = await dev.api("PUT", "/api/flow", { flow: FLOW("kept <b>orders</b>"), message: "orders kept" });
  check("the development instance has a version to send", deployed.status === 200, deployed.text);

  browser = await launchBrowser();
  const viewport = { width: 1280, height: 800 };
  const sender = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(sender, dev.base, dev.token, "/promotions");
  await sender.locator("#promo-public-key").waitFor({ timeout: 15_000 });
  check("the sender shows its public key", (await sender.locator("#promo-public-key").textContent()) === publicKey);
  check("the sender can sign", (await sender.locator("#promo-signing").textContent()).startsWith("ready"));
  await sender.fill("#promo-send-message", "Orders kept <script>x</script>");
  await sender.click("#promo-send-go");
  await sender.locator("#promo-send-result").waitFor({ timeout: 30_000 });
  const sent = await sender.locator("#promo-send-result").textContent();
  check("the target's answer is shown", /promotion #\d+, pending/.test(sent), sent);
  const id = Number(/#(\d+)/.exec(sent)[1]);
  await screenshot(sender, "promotions-send");

  // The production inbox.
  const reviewer = await tokenWithRole(prod, "editor");
  const page = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(page, prod.base, reviewer, "/promotions");
  await page.locator(`#promo-open-${id}`).waitFor({ timeout: 15_000 });
  const row = await page.locator("#promo-inbox-list tbody").textContent();
  check("the inbox lists the promotion with its message as text", row.includes("dev (development)") && row.includes("Orders kept <script>x</script>") && row.includes("waiting for a decision"), row);
  await page.selectOption("#promo-inbox-status", "approved");
  await page.locator("#promo-inbox >> text=No promotions received.").waitFor({ timeout: 10_000 });
  await page.selectOption("#promo-inbox-status", "pending");
  await page.click(`#promo-open-${id}`);
  await page.locator("#version-diff").waitFor({ timeout: 15_000 });
  const diff = await page.locator("#version-diff").textContent();
  check("the detail shows the changes against the live flow", diff.includes("the promoted flow") && diff.includes("keep"), diff);
  await screenshot(page, "promotions-review");

  // A rejection needs a reason: the screen asks, the service refuses.
  await page.click("#promo-reject");
  const asked = await page.locator("#promo-decide-error").textContent();
  check("a rejection without a reason is refused on the screen", asked.includes("reason"), asked);
  check("no question is asked for it", (await page.locator("#confirm-dialog").count()) === 0);
  const forcedReject = await fetch(`${prod.base}/api/promotions/${id}/reject`, { method: "POST", headers: { Authorization: `Bearer ${reviewer}`, "Content-Type": "application/json" }, body: "{}" });
  check("the service refuses a rejection without a reason", forcedReject.status === 400, String(forcedReject.status));

  // A viewer reviews but cannot decide; a forced approval is refused.
  const viewer = await tokenWithRole(prod, "viewer");
  const seen = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(seen, prod.base, viewer, "/promotions");
  await seen.click(`#promo-open-${id}`);
  await seen.locator("#version-diff").waitFor({ timeout: 15_000 });
  check("a viewer sees no deciding or sending controls", (await seen.locator("#promo-approve, #promo-reject, #promo-send").count()) === 0);
  const forced = await fetch(`${prod.base}/api/promotions/${id}/approve`, { method: "POST", headers: { Authorization: `Bearer ${viewer}`, "Content-Type": "application/json" }, body: "{}" });
  check("the service refuses a viewer's approval", forced.status === 403, String(forced.status));

  // Approved with a message, asked first.
  await page.fill("#promo-approve-message", "Checked on the line");
  await page.click("#promo-approve");
  await page.locator("#confirm-dialog").waitFor();
  await page.click("#confirm-dialog-ok");
  await page.locator("#promo-decided").waitFor({ timeout: 30_000 });
  const decided = await page.locator("#promo-decided").textContent();
  const version = Number(/version (\d+)/.exec(decided)?.[1]);
  check("the approval deploys a new version", Number.isInteger(version) && version > 0, decided);
  await page.selectOption("#promo-inbox-status", "approved");
  await page.locator(`#promo-status-${id}`, { hasText: "approved and deployed" }).waitFor({ timeout: 10_000 });
  await page.goto(`${prod.base}/versions`);
  await page.locator(`#version-${version}`).waitFor({ timeout: 15_000 });
  check("the new version is listed in the history", true);
  await screenshot(page, "promotions-approved");
} catch (err) {
  check("browser run", false, String(err && err.stack ? err.stack : err));
  for (const s of [dev, prod]) if (s) console.log(s.output().split("\n").slice(-30).join("\n"));
} finally {
  if (browser) await browser.close().catch(() => {});
  if (dev) await dev.stop();
  if (prod) await prod.stop();
  rmSync(work, { recursive: true, force: true });
}
finish();
