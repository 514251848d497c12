// The interface documents screen against the real service, as a viewer:
// the published OpenAPI document's operations grouped by tag (a mock
// service made for the test among them), and the three documents saved
// through the caller's sign-in: OpenAPI as JSON and YAML, AsyncAPI.
import { readFileSync } from "node:fs";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

await run(async ({ service, browser, check }) => {
  await service.api("PUT", "/api/mocks/erp", { endpoints: [{ name: "stock level", method: "GET", path: "/stock/{sku}", response: { body: { qty: 1 } } }] });
  const viewer = await tokenWithRole(service, "viewer");
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true })).newPage();
  await signInWithToken(page, service.base, viewer, "/interfaces");
  await page.locator(".tag-group").first().waitFor({ timeout: 15_000 });
  const published = (await service.api("GET", "/api/openapi/published")).json;
  const tags = await page.$$eval(".tag-group h3", (hs) => hs.map((h) => h.firstChild.textContent.trim()));
  // The document's own tags first, in its order; tags only operations name
  // come after them.
  const known = published.tags.map((t) => t.name);
  const listed = known.filter((t) => tags.includes(t));
  check("the groups follow the document's tag order", JSON.stringify(tags.slice(0, listed.length)) === JSON.stringify(listed), JSON.stringify(tags));
  const all = await page.locator("#interfaces-screen").textContent();
  check("the management API's operations are listed", all.includes("/api/health") || all.includes("/api/flow"), all.slice(0, 400));
  check("the mock service's endpoint is listed", all.includes("/mock/erp/stock/{sku}"), all.slice(0, 400));
  await screenshot(page, "interfaces");

  for (const [id, file, first] of [
    ["openapi-json", "openapi.json", (t) => JSON.parse(t).openapi.startsWith("3.1")],
    ["openapi-yaml", "openapi.yaml", (t) => /^"?openapi"?: ['"]?3\.1/m.test(t)],
    ["asyncapi", "asyncapi.json", (t) => JSON.parse(t).asyncapi.startsWith("3.")],
  ]) {
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 15_000 }), page.click(`#interface-${id}`)]);
    const text = readFileSync(await download.path(), "utf8");
    let ok = false;
    try {
      ok = download.suggestedFilename() === file && first(text);
    } catch {}
    check(`${file} is saved through the sign-in`, ok, text.slice(0, 120));
  }
});
