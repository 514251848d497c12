// The status screen against the real service: signed in with the token it
// generated, the service's name and health shown and refreshed, a reload of
// a client-side address keeps the session, and signing out. The flow
// engine's lanes, the push queue and the sinks are shown; a second service
// with the OPC UA server on shows where clients connect.
import { binaryArg, freePort, run, screenshot, signInWithToken, startService } from "./harness.mjs";

await run(async ({ service, browser, check }) => {
  const page = await (await browser.newContext()).newPage();
  await signInWithToken(page, service.base, service.token);
  const status = await service.api("GET", "/api/status");
  await page.locator("#status h2").filter({ hasText: status.json.name }).waitFor({ timeout: 10_000 });
  check("the status screen names the service", true);
  check("health is shown", ["ok", "degraded"].includes(await page.locator("#health").textContent()));
  check("the OPC UA server is shown off", (await page.locator("#opcua-fact").textContent()) === "off");
  check("without high availability the role is off", (await page.locator("#ha-role").textContent()) === "off");
  const engine = status.json.engine;
  check("the flow engine's version and lanes are shown",
    (await page.locator("#flow-version").textContent()) === String(engine.flow_version) &&
      (await page.locator("#lanes-queued").textContent()) === String(engine.stats.queue_depth));
  check("the push queue is shown off with what waits in memory", (await page.locator("#push-queue-off").isVisible()));
  const sinks = await page.locator("#sinks-table tbody tr").count();
  check("every sink has a row", sinks === status.json.sinks.length, `${sinks} rows, ${status.json.sinks.length} sinks`);
  await screenshot(page, "status");

  await page.goto(`${service.base}/flows`);
  await page.locator("#flows").waitFor({ timeout: 10_000 });
  check("a reloaded client-side address shows its screen, still signed in", await page.locator("#signout").isVisible());

  await page.click("#signout");
  await page.locator("#token").waitFor({ timeout: 10_000 });
  check("signing out returns to the sign-in screen", true);

  // The OPC UA server, when on: running, where clients connect, and figures.
  const opcuaPort = await freePort();
  const endpoint = `opc.tcp://127.0.0.1:${opcuaPort}`;
  const withServer = await startService(binaryArg(), {
    config: `opcua_server:\n  enabled: true\n  anonymous: true\n  endpoint: ${endpoint}\n`,
  });
  try {
    const second = await (await browser.newContext()).newPage();
    await signInWithToken(second, withServer.base, withServer.token);
    await second.locator("#opcua-panel").waitFor({ timeout: 10_000 });
    check("a running OPC UA server is shown with its clients", (await second.locator("#opcua-fact").textContent()) === "running, 0 client(s)");
    const shownEndpoint = await second.locator("#opcua-endpoint").textContent();
    check("and where clients connect", shownEndpoint.replace(/\/$/, "") === endpoint, shownEndpoint);
    await screenshot(second, "status-opcua");
  } finally {
    await withServer.stop();
  }
});
