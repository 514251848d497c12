// The designer's side panels against the real service: a record injected
// into a running flow shows in the debug panel of the node it passes, which
// can be paused and cleared; a setting removed in the settings form makes
// Validate name the fault on its node in the problems list.
import { run, screenshot, signInWithToken } from "./harness.mjs";

const FLOW = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "presses", type: "source", flow: "main", match: "inject:*", x: 80, y: 120 },
    { id: "running", type: "filter", flow: "main", when: 'status.state == "running"', x: 320, y: 120 },
    { id: "live", type: "sink", flow: "main", sink: "hub", x: 560, y: 120 },
  ],
  edges: [
    { id: "presses-running", from: "presses", to: "running" },
    { id: "running-live", from: "running", to: "live" },
  ],
};

const RECORD = {
  source: "inject",
  timestamp: new Date().toISOString(),
  machine: { id: "press1" },
  status: { state: "running" },
  metadata: { raw: { rpm: 1234 } },
};

const node = (id) => `.react-flow__node[data-id="${id}"]`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await run(
  async ({ service, browser, check }) => {
    const added = await service.api("POST", "/api/sources", { kind: "inject", id: "press1", payload: RECORD });
    check("an inject source is added", added.json?.ok === true, added.text);
    // The source's worker may be in one of its routine polls; the service
    // then answers "busy; try again", and the test does, as a caller would.
    const inject = async () => {
      for (let attempt = 1; ; attempt++) {
        const fired = await service.api("POST", "/api/sources/inject:press1/inject");
        if (fired.json?.ok || !/is busy; try again/.test(fired.json?.error ?? "") || attempt === 50) return fired;
        await sleep(100);
      }
    };
    const page = await browser.newPage({ viewport: { width: 1500, height: 1000 } });
    const events = page.locator('#debug-events li[data-node="running"]');

    await signInWithToken(page, service.base, service.token, "/flows");
    await page.locator(`${node("running")}`).waitFor({ timeout: 15_000 });
    check("nothing is watched before a node is selected", (await page.locator("#debug-none").count()) === 1);
    await page.locator(`${node("running")} .node-label`).click();
    await page.click("#side-tab-debug");
    await page.locator("#debug-link", { hasText: "Live" }).waitFor({ timeout: 10_000 });

    // The selection reaches the service over the socket shortly after the
    // click; inject until the first record shows.
    for (let i = 0; i < 20 && (await events.count()) === 0; i++) {
      const fired = await inject();
      if (!fired.json?.ok) {
        check("the inject source fires", false, fired.text);
        break;
      }
      await events.first().waitFor({ timeout: 1000 }).catch(() => {});
    }
    check("the injected record shows at the selected node", (await events.count()) > 0);
    const text = (await page.locator("#debug-events").textContent()) ?? "";
    check("with its key, what the node did and the record itself", /inject:press1/.test(text) && /received|passed on/.test(text) && /1234/.test(text), text.slice(0, 300));
    await page.locator("#debug-counters", { hasText: /\d+ received, \d+ passed on/ }).waitFor({ timeout: 15_000 }).catch(() => {});
    check("the node's counters show", /\d+ received, \d+ passed on, 0 failed/.test((await page.locator("#debug-counters").textContent()) ?? ""));
    check("records of other nodes stay out", (await page.locator('#debug-events li:not([data-node="running"])').count()) === 0);
    await screenshot(page, "designer-debug");

    // Paused, a new record is counted but not listed; cleared, the list empties.
    await page.click("#debug-pause");
    const shown = await events.count();
    await inject();
    await page.locator("#debug-paused", { hasText: "not shown" }).waitFor({ timeout: 15_000 }).catch(() => {});
    await sleep(300);
    check("pause holds the list", (await events.count()) === shown && /records not shown/.test((await page.locator("#debug-paused").textContent()) ?? ""));
    await page.click("#debug-pause");
    await page.click("#debug-clear");
    check("clear empties the list", (await events.count()) === 0 && (await page.locator("#debug-waiting").count()) === 1);

    // The filter's condition removed in its form: Validate names the fault on it.
    await page.click("#side-tab-settings");
    await page.locator("#settings #setting-when").waitFor({ timeout: 5000 });
    check("the filter's condition is marked required", /\*/.test((await page.locator('label[for="setting-when"]').textContent()) ?? ""));
    await page.fill("#setting-when", "");
    await page.locator("#setting-when").blur();
    const removed = await waitFor(async () => {
      const draft = (await service.api("GET", "/api/collab/draft?flow=true")).json;
      const flow = draft?.flow ?? draft;
      const n = flow?.nodes?.find?.((x) => x.id === "running");
      return n && !("when" in n);
    });
    check("the change reaches the shared draft", removed);
    await page.click("#validate");
    const finding = page.locator('#problems li.finding[data-node="running"][data-severity="error"]');
    await finding.first().waitFor({ timeout: 10_000 }).catch(() => {});
    const said = (await finding.first().textContent().catch(() => "")) ?? "";
    check("Validate names the fault on its node", /node running/.test(said) && /when/.test(said), said);
    check("and counts it as an error that stops a deploy", /1 error/.test((await page.locator("#problems-count").textContent()) ?? ""));
    await screenshot(page, "designer-problems");

    // Put back, the flow is clean again.
    await page.click("#side-tab-settings");
    await page.fill("#setting-when", 'status.state == "running"');
    await page.locator("#setting-when").blur();
    await sleep(500);
    await page.click("#validate");
    await page.locator("#problems-none").waitFor({ timeout: 10_000 }).catch(() => {});
    check("with the condition back, no problem is left", (await page.locator("#problems-none").count()) === 1);
  },
  { flow: FLOW },
);

async function waitFor(condition, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (await condition()) return true;
    await sleep(150);
  }
  return false;
}
