// The sources and live data screens against the real service: a refused
// source says why, an inject source added through the form shows in the
// list, its record reaches the live view over the socket, and it is removed
// after a confirmation. The live view shows its connection and reconnects,
// and says so when the stored records cannot be read.
import { run, screenshot, signInWithToken } from "./harness.mjs";

const KEY = "inject:press-e2e";

await run(async ({ service, browser, check }) => {
  const context = await browser.newContext();
  const live = await context.newPage();
  await signInWithToken(live, service.base, service.token, "/live");
  await live.locator("#live-state[data-state=open]").waitFor({ timeout: 10_000 });
  check("the live view says it is connected", (await live.locator("#live-state").textContent()).startsWith("Connected"));

  // The token sign-in lives in the tab's session storage: each tab signs in.
  const page = await context.newPage();
  await signInWithToken(page, service.base, service.token, "/sources");
  await page.locator("#source-add").waitFor({ timeout: 10_000 });

  await page.selectOption("#source-kind", "http");
  await page.fill("#source-field-id", "loop");
  await page.fill("#source-field-url", "http://localhost:9/readings");
  await page.click("#source-add-submit");
  const refused = await page.locator("#source-add-error").textContent({ timeout: 10_000 });
  check("a refused source shows the service's reason", refused.includes("http:loop") && refused.includes("loopback"), refused);

  await page.selectOption("#source-kind", "inject");
  const sample = JSON.parse(await page.inputValue("#source-field-payload"));
  check("the inject form starts with a sample record", sample.machine.id === "press-7" && sample.status.state === "running");
  await page.fill("#source-field-id", "press-e2e");
  await page.click("#source-add-submit");
  await page.locator(`[id="source-${KEY}"]`).waitFor({ timeout: 10_000 });
  check("the added source is listed", (await page.locator("#sources-notice").textContent()).includes(`Added ${KEY}`));
  const listed = await service.api("GET", "/api/sources");
  check("the service runs it", listed.json.sources.some((s) => s.key === KEY));
  check("and flags it as added at run time", listed.json.sources.find((s) => s.key === KEY)?.runtime === true);

  await page.locator(`[id="inject-${KEY}"]`).click();
  await page.locator("#sources-notice", { hasText: "Sent the record" }).waitFor({ timeout: 10_000 });
  await page.locator(`[id="values-read-${KEY}"]`, { hasText: /^1$/ }).waitFor({ timeout: 10_000 });
  check("the inject counts in the source's values read", true);
  check("and its last read is shown", !["", "—"].includes(((await page.locator(`[id="last-read-${KEY}"]`).textContent()) ?? "").trim()));
  const injected = (await service.api("GET", "/api/sources")).json.sources.find((s) => s.key === KEY);
  check("the service counts it too", injected?.data_points === 1 && typeof injected?.last_read === "string", JSON.stringify(injected));
  const card = live.locator("#machine-press-7");
  await card.waitFor({ timeout: 10_000 });
  const text = await card.textContent();
  check("the injected record shows on the live view", text.includes("Press 7") && text.includes("Spindle speed") && text.includes("1200"), text);
  check("it came over the socket", !text.includes("stored") && (await live.locator("#live-received").textContent()).startsWith("1 record"));
  check("axis positions carry their unit", text.includes("125.5 mm"));
  await screenshot(page, "sources");
  await screenshot(live, "live");

  page.once("dialog", (dialog) => void dialog.accept());
  await page.locator(`[id="remove-${KEY}"]`).click();
  await page.locator("#sources-notice", { hasText: `Stopped and removed ${KEY}` }).waitFor({ timeout: 10_000 });
  check("the removed source is gone", !(await service.api("GET", "/api/sources")).json.sources.some((s) => s.key === KEY));
  await page.locator(`[id="source-${KEY}"]`).waitFor({ state: "detached", timeout: 10_000 });
  check("and gone from the list", true);

  await live.click("#live-reconnect");
  await live.locator("#live-state[data-state=open][data-opened='2']").waitFor({ timeout: 10_000 });
  check("reconnecting opens the stream again", true);

  // A store that fails is told, not shown as a plant without machines.
  const failing = await context.newPage();
  await failing.route("**/api/history*", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "database is locked" }) }),
  );
  await signInWithToken(failing, service.base, service.token, "/live");
  const told = await failing.locator(".live-screen [role=alert]").textContent({ timeout: 10_000 });
  check("a failed read of the stored records says so", told.includes("Could not load the stored records") && told.includes("database is locked"), told);
});
