// The dashboard at a laptop's 1280x800: the navigation bar stays on one
// line on every screen (a screenshot of each is kept), and the designer
// fills the window: the canvas takes the room, the one side panel keeps
// Settings, Problems and Debug in view while a node is selected, a
// message does not move the canvas, and the palette's search narrows the
// kinds to what was typed, each with its line of help.
import { run, screenshot, signInWithToken } from "./harness.mjs";
import { openDesigner, selectNode } from "./designer-steps.mjs";

const SCREENS = ["/", "/flows", "/versions", "/variables", "/sources", "/live", "/dead-letters", "/push", "/events", "/lookups",
  "/cases", "/approvals", "/golive", "/insight", "/assurance", "/printers", "/audit", "/access"];

const flow = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "in", type: "source", flow: "main", match: "inject:press-1", x: 80, y: 120 },
    { id: "keep", type: "filter", flow: "main", when: 'status.state == "running"', x: 320, y: 120 },
    { id: "store", type: "sink", flow: "main", sink: "storage", x: 560, y: 120 },
  ],
  edges: [{ id: "in-keep", from: "in", to: "keep" }, { id: "keep-store", from: "keep", to: "store" }],
};

// Whether an element lies wholly inside the window.
const inView = async (page, selector) =>
  page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
  });

await run(
  async ({ service, browser, check }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await signInWithToken(page, service.base, service.token);

    const oneLine = [];
    for (const path of SCREENS) {
      await page.goto(service.base + path);
      await page.locator("#view > *").first().waitFor({ timeout: 10_000 });
      const bar = await page.locator("header.bar").evaluate((el) => el.getBoundingClientRect().height);
      if (bar > 60) oneLine.push(`${path}: ${bar}px`);
      await screenshot(page, `screen-1280${path === "/" ? "-status" : path.replace(/\//g, "-")}`);
    }
    check("the navigation bar stays on one line on every screen", oneLine.length === 0, oneLine.join(", "));

    await page.goto(`${service.base}/`);
    await page.click("#nav-admin");
    await page.locator(".nav-menu a[href='/audit']").click();
    await page.locator("#nav-admin", { hasText: "Admin: Audit log" }).waitFor({ timeout: 10_000 });
    check("a menu of the bar opens a screen and names it", true);

    await openDesigner(page, service.base);
    await page.locator('.react-flow__node[data-id="store"]').waitFor({ timeout: 10_000 });
    const canvas = await page.locator("#canvas").boundingBox();
    check("the canvas takes most of the window", canvas.height > 500 && canvas.width > 600, JSON.stringify(canvas));
    const whole = await page
      .waitForFunction(() => {
        const c = document.querySelector("#canvas").getBoundingClientRect();
        return [...document.querySelectorAll(".react-flow__node")].every((n) => {
          const r = n.getBoundingClientRect();
          return r.left > c.left + 4 && r.right < c.right - 4 && r.top > c.top + 4 && r.bottom < c.bottom - 4;
        });
      }, null, { timeout: 10_000 })
      .then(() => true, () => false);
    check("the flow opens with every node whole in view", whole);
    check("the page itself does not scroll", await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight + 1));

    await selectNode(page, "keep");
    await page.locator("#setting-when").waitFor({ timeout: 10_000 });
    check("the selected node's settings are in view", await inView(page, "#settings"));
    await page.click("#side-tab-problems");
    check("Problems is in view with the node selected", await inView(page, "#problems"));
    await page.click("#side-tab-debug");
    check("Debug is in view with the node selected", await inView(page, "#debug"));

    await page.click("#validate");
    await page.locator("#check-result", { hasText: /found/ }).waitFor({ timeout: 10_000 });
    check("Validate brings the problems up", await inView(page, "#problems"));
    const after = await page.locator("#canvas").boundingBox();
    check("the check's message does not move the canvas", after.y === canvas.y && after.height === canvas.height, `${canvas.y}/${after.y}`);
    await screenshot(page, "designer-1280");

    await page.fill("#palette-search", "condition");
    await page.locator("#palette-http").waitFor({ state: "detached", timeout: 10_000 });
    check("the palette's search keeps the kinds that match", (await page.locator("#palette-filter").count()) === 1);
    check("each kind shows its line of help", /condition/.test((await page.locator("#palette-filter .palette-hint").textContent()) ?? ""));
    await page.fill("#palette-search", "no such kind");
    await page.locator("#palette-none").waitFor({ timeout: 10_000 });
    check("a search without a match says so", true);
  },
  { flow },
);
