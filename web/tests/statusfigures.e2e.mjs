// The status screen's figures against a flow that stores and shows
// records: a refused record is counted as dead-lettered, not as lost; the
// live flow's version is the one deployed; the sinks the flow uses are
// listed with the nodes that use them and what they delivered.
import { run, screenshot, signInWithToken } from "./harness.mjs";

const flow = {
  flows: [{ id: "presses", name: "Presses" }],
  nodes: [
    { id: "erp-in", type: "source", flow: "presses", match: "erp:*", x: 100, y: 100 },
    { id: "keep", type: "sink", flow: "presses", sink: "storage", x: 320, y: 60 },
  ],
  edges: [{ id: "in-keep", from: "erp-in", to: "keep" }],
};

const reading = (press, speed) => ({ machine: { id: press }, source: "erp", timestamp: new Date().toISOString(), status: { state: "running" }, spindle: { speed } });

await run(
  async ({ service, browser, check }) => {
    const good = await service.api("POST", "/api/ingest/erp/press-1?wait_ms=10000", reading("press-1", 1200));
    check("a good reading is stored", good.status < 300, good.text);
    const bad = await service.api("POST", "/api/ingest/erp/press-2?wait_ms=10000", reading("press-2", "fast"));
    check("a reading the store cannot take is refused", bad.status === 422, bad.text);
    const parked = await service.api("GET", "/api/pipeline/dead-letters");
    check("and parked as a dead letter", parked.json?.total === 1, parked.text);

    const status = (await service.api("GET", "/api/status")).json;
    const live = (await service.api("GET", "/api/flow")).json;
    check("the status names the live flow's version", status.engine.flow_version === live.version && live.version > 0, `${status.engine.flow_version} / ${live.version}`);
    check("the dead letter is counted as such", status.engine.stats.dead_lettered === 1, JSON.stringify(status.engine.stats));
    const store = status.sinks.find((s) => s.name === "storage");
    check("the local store is listed with its node", store && JSON.stringify(store.nodes) === '["keep"]' && store.published === 1, JSON.stringify(status.sinks));

    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await signInWithToken(page, service.base, service.token);
    await page.locator("#engine-dead-lettered").waitFor({ timeout: 10_000 });
    check("the screen shows the live version", (await page.locator("#flow-version").textContent()) === String(live.version));
    check("the screen counts one record dead-lettered", (await page.locator("#engine-dead-lettered").textContent()) === "1");
    check("and none dropped", (await page.locator("#engine-drops").textContent()) === "0");
    const row = page.locator("#sinks-table tbody tr", { hasText: "storage" });
    check("the Sinks table lists the local store and the node that uses it", (await row.count()) === 1 && /keep/.test((await row.textContent()) ?? ""));
    await screenshot(page, "status-figures");
  },
  { flow },
);
