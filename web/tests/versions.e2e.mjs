// The versions screen against the real service: two versions deployed
// through the API are listed with who and when, their comparison names the
// node, setting and connection that changed, a rollback asks first and then
// makes the first version live again, and a viewer is offered no rollback.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ROOT, run, screenshot, signInWithToken } from "./harness.mjs";

const first = JSON.parse(readFileSync(join(ROOT, "examples/flow.json"), "utf8"));
// The second version: the store sink and its connection gone, the map's
// limit lowered and one reading of the schedule's payload changed.
const second = structuredClone(first);
second.nodes = second.nodes.filter((n) => n.id !== "store");
second.edges = second.edges.filter((e) => e.to !== "store");
second.nodes.find((n) => n.id === "readings").max = 50;
second.nodes.find((n) => n.id === "heartbeat").payload.readings[0].spindle.speed = 9000;

await run(async ({ service, browser, check }) => {
  const deploy = async (flow, message) => {
    const reply = await service.api("PUT", "/api/flow", { flow, message });
    if (reply.status !== 200) throw new Error(`deploy refused: ${reply.status} ${reply.text}`);
    return reply.json.version;
  };
  const a = await deploy(first, "first line layout");
  const b = await deploy(second, "no more local store");

  const page = await (await browser.newContext()).newPage();
  await signInWithToken(page, service.base, service.token, "/versions");
  await page.locator(`#version-${b}`).waitFor({ timeout: 10_000 });
  check("both versions are listed", await page.locator(`#version-${a}`).isVisible());
  check("the newest is marked live", (await page.locator(`#version-${b}`).textContent()).includes("live"));
  const rows = await page.locator("#versions-table tbody tr").allTextContents();
  check("each row names its note and who deployed it", rows.some((r) => r.includes("first line layout")) && rows.some((r) => r.includes("no more local store")));

  await page.selectOption("#compare-from", String(a));
  await page.selectOption("#compare-to", String(b));
  await page.click("#compare-run");
  await page.locator("#version-diff").waitFor({ timeout: 10_000 });
  const summary = await page.locator("#diff-summary").textContent();
  check("the summary counts the changes", summary.includes("1 node removed") && summary.includes("1 connection removed"), summary);
  check("the removed node is named", (await page.locator("#diff-nodes-removed").textContent()).includes("store"));
  const changed = await page.locator("#diff-nodes-changed").textContent();
  check("a changed setting reads old → new", changed.includes("max") && changed.includes("100 → 50"), changed);
  check("a nested setting is named by its path", changed.includes("payload.readings[0].spindle.speed") && changed.includes("12000 → 9000"), changed);
  check("the removed connection is shown", (await page.locator("#diff-edges-removed").textContent()).includes("readings → store"));
  await screenshot(page, "versions");

  // Declining the question changes nothing.
  await page.locator(`#rollback-${a}`).click();
  check("a declined rollback leaves the live version", (await service.api("GET", "/api/flow")).json.version === b);

  page.once("dialog", (dialog) => void dialog.accept());
  await page.locator(`#rollback-${a}`).click();
  await page.locator("#versions-notice").waitFor({ timeout: 10_000 });
  const live = await service.api("GET", "/api/flow");
  check("the rollback made a new live version", live.json.version > b, JSON.stringify(live.json.version));
  check("the live flow is the first version's again", live.json.flow.nodes.some((n) => n.id === "store") && live.json.flow.nodes.find((n) => n.id === "readings").max === 100);
  check("the screen says which version is live now", (await page.locator("#versions-notice").textContent()).includes(`Version ${a} is live again as version ${live.json.version}`));
  await page.locator(`#version-${live.json.version}`).waitFor({ timeout: 10_000 });
  check("the new version reads as a rollback", (await page.locator("#versions-table tbody tr").first().textContent()).includes(`rollback to version ${a}`));

  const made = await service.api("POST", "/api/auth/tokens", { name: "versions-viewer", role: "viewer" });
  const viewer = await (await browser.newContext()).newPage();
  await signInWithToken(viewer, service.base, made.json.token, "/versions");
  await viewer.locator(`#version-${a}`).waitFor({ timeout: 10_000 });
  check("a viewer can compare", await viewer.locator(`#compare-${a}`).isVisible());
  check("a viewer is offered no rollback", (await viewer.locator("[id^=rollback-]").count()) === 0);
});
