// First render of published apps in Chromium, against the dashboard's status
// screen in the same run: the team hub's overview page and a table over
// 20,000 records paged by 50. Prints milliseconds (median of the runs) and
// the ratio to the status screen.
//
//   node bench/apps_render.mjs <path to kelm-loom> [runs]
import { resolve } from "node:path";
import { launchBrowser, signInWithToken, startService } from "../web/tests/harness.mjs";

const binary = process.argv[2] && resolve(process.argv[2]);
const runs = Number(process.argv[3] ?? 5);
if (!binary) {
  console.error("usage: node bench/apps_render.mjs <kelm-loom> [runs]");
  process.exit(2);
}

const RECORDS = 20_000;
const bulk = {
  id: "bench-table",
  title: "Bench table",
  roles: ["viewer"],
  collections: { items: { title: "Items", write_roles: ["operator"], schema: { type: "object", properties: { name: { type: "string" }, n: { type: "integer" } } } } },
  sources: { items: { type: "collection", collection: "items" } },
  actions: { add: { type: "collection_create", collection: "items", roles: ["operator"] } },
  pages: [{ id: "home", path: "/", title: "Items", components: [{ id: "items", type: "table", source: "items", page_size: 50, columns: [{ field: "name" }, { field: "n", format: "integer" }] }] }],
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const service = await startService(binary);
const browser = await launchBrowser();
try {
  await service.api("PUT", "/api/apps/bench-table", bulk);
  await service.api("POST", "/api/apps/bench-table/publish");
  for (let start = 0; start < RECORDS; start += 32) {
    await Promise.all(
      Array.from({ length: Math.min(32, RECORDS - start) }, (_, i) =>
        service.api("POST", "/api/apps/bench-table/actions/add", { input: { name: `item ${start + i}`, n: start + i } }),
      ),
    );
  }
  const page = await (await browser.newContext()).newPage();
  await signInWithToken(page, service.base, service.token, "/");
  const screens = [
    ["status screen", "/", "#status h2"],
    ["team-hub overview", "/apps/team-hub", "#c-count-all .app-stat-value"],
    [`table over ${RECORDS} records`, "/apps/bench-table", "#c-items tbody tr:nth-child(50)"],
  ];
  const results = {};
  for (const [name] of screens) results[name] = [];
  for (let run = 0; run < runs; run++) {
    for (const [name, path, ready] of screens) {
      const started = performance.now();
      await page.goto(service.base + path);
      await page.locator(ready).first().waitFor({ timeout: 60_000 });
      results[name].push(performance.now() - started);
    }
  }
  const base = median(results["status screen"]);
  for (const [name] of screens) {
    const ms = median(results[name]);
    console.log(`${name.padEnd(32)} ${ms.toFixed(1).padStart(8)} ms   ${(ms / base).toFixed(2)} x status`);
  }
} finally {
  await browser.close();
  await service.stop();
}
