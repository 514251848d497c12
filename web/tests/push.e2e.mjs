// The push screen against the real service and a push endpoint on loopback
// that refuses every record until told otherwise: the refused records show
// as dead letters with the endpoint's status and reason; once the endpoint
// accepts, a chosen one is sent again and counted as sent; deleting the
// rest asks first and names how many go.
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

// The endpoint: 400 while `refusing`, else 200; counts what it accepted. It
// ends with the test's process.
const endpoint = { refusing: true, accepted: 0 };
const server = createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    if (endpoint.refusing) {
      res.writeHead(400, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: "unknown machine" }));
      return;
    }
    endpoint.accepted += 1;
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end("{}");
  });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const { port } = server.address();

const flow = {
  flows: [{ id: "cloud", name: "Cloud" }],
  nodes: [
    { id: "erp-in", type: "source", flow: "cloud", match: "erp:*", x: 100, y: 100 },
    { id: "to-cloud", type: "sink", flow: "cloud", sink: "push", x: 320, y: 100 },
  ],
  edges: [{ id: "in-cloud", from: "erp-in", to: "to-cloud" }],
};

const connector = [
  `  push_endpoint: http://127.0.0.1:${port}/machine-data`,
  `  hmac_secret: ${randomBytes(16).toString("hex")}`,
  "  push_queue:",
  "    enabled: true",
].join("\n");

async function until(what, test, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await test()) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting until ${what}`);
}

const rowsOf = (page) => page.locator("#push-dead-list tbody tr");

await run(
  async ({ service, browser, check }) => {
    for (const press of ["press-1", "press-2", "press-3"]) {
      const reading = { machine: { id: press }, source: "erp", timestamp: new Date().toISOString(), status: { state: "running" } };
      await service.api("POST", `/api/ingest/erp/${press}?wait_ms=0`, reading);
    }
    await until("the endpoint has refused all three", async () => (await service.api("GET", "/api/push/status")).json?.dead === 3);

    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, service.token, "/push");
    await page.locator("#push-dead-list").waitFor({ timeout: 10_000 });
    check("the queue's state is shown", (await page.locator("#push-queued").textContent()) === "0");
    check("the dead-letter count is shown", (await page.locator("#push-dead-count").textContent()) === "3");
    check("the three refused records are listed", (await rowsOf(page).count()) === 3);
    const firstRow = await rowsOf(page).first().textContent();
    check("a refused record shows the endpoint's status and reason", firstRow.includes("rejected by endpoint (HTTP 400)"), firstRow);
    await screenshot(page, "push");

    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/push");
    await viewer.locator("#push-dead-list").waitFor({ timeout: 10_000 });
    check("a viewer sees the refused records", (await viewer.locator("#push-dead-list tbody tr").count()) === 3);
    check("a viewer can neither send again nor delete", (await viewer.locator("#push-dead-actions, #push-dead-list input[type=checkbox]").count()) === 0);

    // The endpoint is fixed: send the first record again.
    endpoint.refusing = false;
    const dead = (await service.api("GET", "/api/push/dead")).json.items;
    await page.check(`#push-pick-${dead[0].id}`);
    await page.click("#push-replay-picked");
    await page.locator("#push-message").filter({ hasText: "1 record put back" }).waitFor({ timeout: 10_000 });
    check("the chosen record goes back into the queue", true);
    await until("the endpoint accepted it", async () => endpoint.accepted === 1);
    await page.locator("#push-sent").filter({ hasText: /^1$/ }).waitFor({ timeout: 10_000 });
    check("the screen counts it as sent", true);
    await page.waitForFunction(() => document.querySelectorAll("#push-dead-list tbody tr").length === 2, null, { timeout: 10_000 });
    check("it leaves the dead letters", true);

    // Deleting all asks first and names how many; cancelling keeps them.
    await page.click("#push-delete-all");
    const question = await page.locator("#push-delete-question").textContent();
    check("the delete dialog names how many records go", question.includes("all 2 records"), question);
    await page.click("#confirm-dialog-cancel");
    check("cancelling deletes nothing", (await service.api("GET", "/api/push/dead")).json?.total === 2);
    await page.click("#push-delete-all");
    await page.click("#confirm-dialog-ok");
    await page.locator("#push-message").filter({ hasText: "2 records deleted" }).waitFor({ timeout: 10_000 });
    await page.locator("#push-dead .empty").waitFor({ timeout: 10_000 });
    check("the confirmed delete empties the list", (await service.api("GET", "/api/push/dead")).json?.total === 0);
    check("deleted records are never sent", endpoint.accepted === 1);
  },
  { flow, connector },
);
