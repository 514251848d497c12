// The status screen against the real service: signed in with the token it
// generated, the service's name and health shown and refreshed, a reload of
// a client-side address keeps the session, and signing out.
import { run, screenshot, signInWithToken } from "./harness.mjs";

await run(async ({ service, browser, check }) => {
  const page = await (await browser.newContext()).newPage();
  await signInWithToken(page, service.base, service.token);
  const status = await service.api("GET", "/api/status");
  await page.locator("#status h2").filter({ hasText: status.json.name }).waitFor({ timeout: 10_000 });
  check("the status screen names the service", true);
  check("health is shown", ["ok", "degraded"].includes(await page.locator("#health").textContent()));
  check("the OPC UA server is shown off", (await page.locator("#opcua-fact").textContent()) === "off");
  await screenshot(page, "status");

  await page.goto(`${service.base}/flows`);
  await page.locator("#flows").waitFor({ timeout: 10_000 });
  check("a reloaded client-side address shows its screen, still signed in", await page.locator("#signout").isVisible());

  await page.click("#signout");
  await page.locator("#token").waitFor({ timeout: 10_000 });
  check("signing out returns to the sign-in screen", true);
});
