// The sources screen tells where records go: the live flow's own schedule
// source is listed with the nodes it feeds, and a source added here that no
// flow node takes says so.
import { run, screenshot, signInWithToken } from "./harness.mjs";

const flow = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "heartbeat", type: "source", flow: "main", match: "schedule:heartbeat", cron: "* * * * *", payload: { ok: true }, x: 80, y: 80 },
    { id: "keep", type: "sink", flow: "main", sink: "hub", label: "Live hub", x: 320, y: 80 },
  ],
  edges: [{ id: "hb-keep", from: "heartbeat", to: "keep" }],
};

await run(
  async ({ service, browser, check }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await signInWithToken(page, service.base, service.token, "/sources");
    const row = page.locator("#flow-sources-table tbody tr", { hasText: "heartbeat" });
    await row.waitFor({ timeout: 10_000 });
    const text = (await row.textContent()) ?? "";
    check("the flow's schedule source is listed with its schedule", text.includes("schedule:heartbeat") && text.includes("on the schedule * * * * *"), text);
    check("and the node it feeds, by its label", text.includes("Live hub"), text);
    check("an empty source list points at the flow's sources", /the live flow's own sources/.test((await page.locator("#sources-screen, .sources-screen").first().textContent()) ?? ""));

    check("the Add form says where the other machine sources are set up",
      /OPC UA, MTConnect, FOCAS/.test((await page.locator("#source-add-kinds").textContent()) ?? ""));
    await page.selectOption("#source-kind", "inject");
    await page.fill("#source-field-id", "press-9");
    await page.click("#source-add-submit");
    const added = page.locator("#sources-table tbody tr", { hasText: "inject:press-9" });
    await added.waitFor({ timeout: 10_000 });
    await added.locator(".warn-text").waitFor({ timeout: 10_000 });
    check("a source no flow node takes says so", /no flow node takes its records/.test((await added.textContent()) ?? ""));
    await screenshot(page, "sources-flow");

    await page.goto(`${service.base}/`);
    const statusRow = page.locator("#sources-panel tbody tr", { hasText: "inject:press-9" });
    await statusRow.waitFor({ timeout: 10_000 });
    check("the status screen names the source by the same key", /inject:press-9 \(added at run time\)/.test((await statusRow.textContent()) ?? ""),
      await statusRow.textContent());

    await page.goto(`${service.base}/sources`);
    await page.locator('[id="add-source-node-inject:press-9"]').click();
    await page.locator("#source-offer-add").click();
    const node = page.locator(".react-flow__node", { hasText: "inject:press-9" });
    await node.waitFor({ timeout: 10_000 });
    check("the designer adds the matching source node when asked", true);
    check("and leaves the offer behind", (await page.locator("#source-offer").count()) === 0);
    await screenshot(page, "sources-flow-added");
  },
  { flow },
);
