// A tab left open across an upgrade opens a screen whose code the new build
// no longer has: the service answers the asset with the dashboard's page.
// The frame, its navigation and the way out stay, and the screen says it
// could not be loaded, with a way to reload; the next screen draws.
import { run, signInWithToken } from "./harness.mjs";

await run(async ({ service, browser, check }) => {
  const page = await (await browser.newContext()).newPage();
  await signInWithToken(page, service.base, service.token, "/");
  const index = await (await fetch(service.base + "/assets/Versions-gone.js")).text();
  await page.route(/\/assets\/Versions-[^/]+\.js$/, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: index }),
  );
  await page.click("#nav-release");
  await page.click("a[href='/versions']");
  const message = await page.locator("#view .error", { hasText: "could not be drawn" }).textContent({ timeout: 15_000 });
  check("the screen says it could not be loaded", message.startsWith("This screen could not be drawn"), message);
  check("a reload is offered", (await page.locator("#view .contained-reload").count()) === 1);
  check("the navigation and sign-out stay", (await page.locator("#nav").count()) === 1 && (await page.locator("#signout").count()) === 1);
  await page.click("#nav-release");
  await page.click("a[href='/flows/examples']");
  await page.locator("#view .error", { hasText: "could not be drawn" }).waitFor({ state: "detached", timeout: 15_000 });
  check("another screen draws afresh", (await page.locator("#view .contained-reload").count()) === 0);
});
