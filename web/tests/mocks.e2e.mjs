// The mock services screen against the real service: a service made on the
// screen, a definition the service refuses shown with its message, calls
// made from outside listed in the call log (bodies as text) and filtered by
// service, counters reset, the log cleared and the service deleted, each
// change asked first; a viewer sees no changing controls and the service
// refuses the change when forced.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const ERP = {
  description: "Stands in for the ERP",
  endpoints: [
    { name: "create order", method: "POST", path: "/orders", responses: [{ status: 201, body: { id: "${call}" } }, { status: 409 }], sequence: "cycle" },
    { method: "GET", path: "/stock/{sku}", response: { body: { sku: "${path.sku}", qty: 5 } }, fault: { kind: "status", status: 503, every: 2 } },
  ],
};

await run(async ({ service, browser, check }) => {
  const viewport = { width: 1280, height: 800 };
  const page = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(page, service.base, service.token, "/mocks");
  await page.locator("#mocks-screen").waitFor({ timeout: 15_000 });

  // A new service from the screen.
  await page.click("#mock-new");
  await page.fill("#mock-editor-name", "erp");
  await page.fill("#mock-editor-text", JSON.stringify(ERP, null, 2));
  await page.click("#mock-editor-save");
  await page.locator("#mock-service-erp").waitFor({ timeout: 10_000 });
  const card = await page.locator("#mock-service-erp").textContent();
  check("the new service shows its endpoints", card.includes("create order") && card.includes("GET /stock/{sku}") && card.includes("2 responses, then from the start again") && card.includes("injects a status fault"), card);

  // A definition the service refuses: its message, nothing stored.
  await page.click("#mock-edit-erp");
  await page.fill("#mock-editor-text", JSON.stringify({ endpoints: [] }));
  await page.click("#mock-editor-save");
  await page.locator("#mock-editor-error").waitFor({ timeout: 10_000 });
  const refusal = await page.locator("#mock-editor-error").textContent();
  check("a refused definition shows the service's message", /endpoint/i.test(refusal), refusal);
  const kept = await service.api("GET", "/api/mocks");
  check("the refused definition was not stored", kept.json.services.find((s) => s.name === "erp")?.endpoints.length === 2, kept.text);
  await page.click("#mock-editor >> text=Close");

  // Calls from outside, one with a body that looks like markup.
  await service.api("PUT", "/api/mocks/crm", { endpoints: [{ path: "/ping", response: { body: "pong" } }] });
  const markup = '<img src=x onerror="window.injected=1"><b>bold</b>';
  for (const [path, body] of [["/mock/erp/orders", markup], ["/mock/erp/orders", "{}"], ["/mock/crm/ping", undefined]]) {
    const reply = await fetch(service.base + path, { method: body === undefined ? "GET" : "POST", headers: { Authorization: `Bearer ${service.token}` }, body });
    await reply.text();
  }
  await page.reload();
  await page.locator("#mock-service-crm").waitFor({ timeout: 10_000 });
  check("the counters count the calls", (await page.locator("#mock-calls-erp").textContent()) === "2" && (await page.locator("#mock-service-erp .mock-endpoint-calls").first().textContent()) === "2");
  await page.waitForFunction(() => document.querySelectorAll("#mock-call-list tbody tr").length === 3, null, { timeout: 10_000 });
  const log = await page.locator("#mock-call-list tbody").textContent();
  check("the call log lists the calls with their answers", log.includes("POST /orders") && log.includes("create order") && log.includes("409") && log.includes("GET /ping"), log);
  check("a markup body is shown as text", log.includes(markup) && (await page.locator("#mock-call-list img, #mock-call-list b").count()) === 0 && !(await page.evaluate(() => window.injected)));

  await page.selectOption("#mock-calls-service", "crm");
  await page.waitForFunction(() => document.querySelectorAll("#mock-call-list tbody tr").length === 1, null, { timeout: 10_000 });
  check("the filter keeps one service's calls", (await page.locator("#mock-call-list tbody").textContent()).includes("crm"));
  await page.selectOption("#mock-calls-service", "");
  await page.waitForFunction(() => document.querySelectorAll("#mock-call-list tbody tr").length === 3, null, { timeout: 10_000 });
  await screenshot(page, "mocks");

  // Reset the counters: the next order call is the first again.
  await page.click("#mock-reset-erp");
  await page.locator("#mock-service-erp .mock-endpoint-calls").first().filter({ hasText: /^0$/ }).waitFor({ timeout: 10_000 });
  const again = await fetch(`${service.base}/mock/erp/orders`, { method: "POST", headers: { Authorization: `Bearer ${service.token}` }, body: "{}" });
  check("after a reset the sequence starts from its first answer", again.status === 201, String(again.status));

  // Clear the log, asked first; Cancel leaves it.
  await page.click("#mock-calls-refresh");
  await page.waitForFunction(() => document.querySelectorAll("#mock-call-list tbody tr").length === 4, null, { timeout: 10_000 });
  await page.click("#mock-calls-clear");
  await page.click("#confirm-dialog-cancel");
  check("a cancelled clear keeps the log", (await page.locator("#mock-call-list tbody tr").count()) === 4);
  await page.click("#mock-calls-clear");
  await page.click("#confirm-dialog-ok");
  await page.locator("#mock-calls >> text=No calls recorded.").waitFor({ timeout: 10_000 });
  check("the cleared log is empty", (await service.api("GET", "/api/mocks/calls")).json.calls.length === 0);

  // Delete, asked first.
  await page.click("#mock-delete-crm");
  await page.locator("#confirm-dialog").waitFor();
  await page.click("#confirm-dialog-ok");
  await page.locator("#mock-service-crm").waitFor({ state: "detached", timeout: 10_000 });
  check("the deleted service is gone", !(await service.api("GET", "/api/mocks")).json.services.some((s) => s.name === "crm"));

  // A viewer reads but changes nothing; a forced change is refused.
  const viewer = await tokenWithRole(service, "viewer");
  const seen = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(seen, service.base, viewer, "/mocks");
  await seen.locator("#mock-service-erp").waitFor({ timeout: 15_000 });
  const controls = await seen.locator("#mock-new, #mock-edit-erp, #mock-delete-erp, #mock-reset-erp, #mock-calls-clear").count();
  check("a viewer sees no changing controls", controls === 0, String(controls));
  const forced = await fetch(`${service.base}/api/mocks/erp`, { method: "DELETE", headers: { Authorization: `Bearer ${viewer}` } });
  check("the service refuses a viewer's delete", forced.status === 403, String(forced.status));
  await screenshot(seen, "mocks-viewer");
});
