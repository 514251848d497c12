// The example gallery against the real service: the cards grouped by
// audience with their run-mode words; the error-compensation example
// rendered with its mock, inserted into the shared draft and its shop mock
// installed, each step shown; the draft deployed from outside the gallery
// (which deploys nothing itself), an order with SKU BACKORDER posted, and
// the undo calls seen in the mock services screen's call log; a second
// insert with the same prefix asks for another, and goes in with it. A
// viewer sees no inserting controls and the service refuses a forced deploy.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";
import { draftWhen, EMPTY_FLOW } from "./designer-steps.mjs";

const EXAMPLE = "both-error-compensation";

await run(
  async ({ service, browser, check }) => {
    const viewport = { width: 1280, height: 800 };
    const page = await (await browser.newContext({ viewport })).newPage();
    // The gallery is opened from the designer's palette.
    await signInWithToken(page, service.base, service.token, "/flows");
    await page.click("#palette-gallery");
    await page.locator(`#gallery-card-${EXAMPLE}`).waitFor({ timeout: 15_000 });
    const groups = await page.$$eval(".gallery-group h3", (hs) => hs.map((h) => h.textContent));
    check("the cards are grouped Plant, Business, Both", JSON.stringify(groups) === JSON.stringify(["Plant", "Business", "Both"]), JSON.stringify(groups));
    const card = await page.locator(`#gallery-card-${EXAMPLE}`).textContent();
    check("a card says how it runs and which node types it uses", /Runs as is|Test on a sample|Needs setup/.test(card) && card.includes("http"), card);
    await screenshot(page, "gallery");

    await page.click(`#gallery-open-${EXAMPLE}`);
    check("the mock is on where the environment allows it", await page.isChecked("#gallery-mock"));
    await page.click("#gallery-render");
    await page.locator("#gallery-preview").waitFor({ timeout: 15_000 });
    check("the preview lists the prefixed nodes", (await page.locator("#gallery-preview-nodes").textContent()).includes(EXAMPLE));
    const before = (await service.api("GET", "/api/flow")).json?.version;
    await page.click("#gallery-insert");
    await page.locator("#gallery-inserted").waitFor({ timeout: 10_000 });
    const draft = await draftWhen(service, (d) => JSON.stringify(d).includes(`"${EXAMPLE}`));
    check("the example is in the shared draft", JSON.stringify(draft).includes(EXAMPLE));
    await page.click("#gallery-install");
    await page.waitForFunction(() => document.querySelectorAll("#gallery-install-steps li").length > 0 && !document.querySelector("#gallery-install[disabled]"), null, { timeout: 15_000 });
    const steps = await page.locator("#gallery-install-steps").textContent();
    check("each install step shows its result", steps.includes("mock service") && (await page.locator("#gallery-install-steps li.error").count()) === 0, steps);
    // The sample run against the draft, its steps shown.
    await page.click("#gallery-try");
    await page.locator("#gallery-trial, #gallery-problem").first().waitFor({ timeout: 30_000 });
    const trial = await page.locator("#gallery-trial, #gallery-problem").first().textContent();
    check("the sample runs against the draft with its steps shown", trial.includes("The sample ran through.") && trial.includes(`${EXAMPLE}-`), trial);
    check("the gallery deployed nothing", (await service.api("GET", "/api/flow")).json?.version === before);
    await screenshot(page, "gallery-inserted");

    // Deployed as the designer deploys the draft; an order that cannot ship.
    const deployed = await service.api("POST", "/api/collab/deploy", { message: "error compensation" });
    check("the draft deploys", deployed.status === 200, deployed.text);
    await service.api("DELETE", "/api/mocks/calls");
    const order = await service.api("POST", "/api/ingest/shop-orders/O-3", { order_id: "O-3", sku: "BACKORDER", qty: 1, card: "OK" });
    check("the order that cannot ship is answered as failed", order.status === 422, `${order.status} ${order.text}`);
    await page.goto(`${service.base}/mocks`);
    await page.locator("#mock-call-list").waitFor({ timeout: 15_000 });
    const log = await page.locator("#mock-call-list tbody").textContent();
    check("the undo calls are in the mock call log", log.includes("POST /refunds") && log.includes("DELETE /reservations/O-3"), log);
    await screenshot(page, "gallery-undo-calls");

    // The same example again: the prefix is taken, another goes in.
    await page.goto(`${service.base}/flows/examples`);
    await page.click(`#gallery-open-${EXAMPLE}`);
    await page.click("#gallery-render");
    await page.locator("#gallery-preview").waitFor({ timeout: 15_000 });
    await page.click("#gallery-insert");
    const asked = await page.locator("#gallery-problem").textContent();
    check("a second insert with the same prefix asks for another", asked.includes("Choose another prefix"), asked);
    await page.fill("#gallery-prefix", "shop2");
    await page.click("#gallery-render");
    await page.locator("#gallery-preview-nodes", { hasText: "shop2" }).waitFor({ timeout: 15_000 });
    await page.click("#gallery-insert");
    await page.locator("#gallery-inserted").waitFor({ timeout: 10_000 });
    const twice = await draftWhen(service, (d) => JSON.stringify(d).includes('"shop2'));
    check("the second insert went in with the other prefix", JSON.stringify(twice).includes('"shop2') && JSON.stringify(twice).includes(`"${EXAMPLE}`));

    // A viewer: the cards, no inserting controls; a forced deploy refused.
    const viewer = await tokenWithRole(service, "viewer");
    const seen = await (await browser.newContext({ viewport })).newPage();
    await signInWithToken(seen, service.base, viewer, "/flows/examples");
    await seen.locator(`#gallery-card-${EXAMPLE}`).waitFor({ timeout: 15_000 });
    check("a viewer sees no inserting controls", (await seen.locator("[id^=gallery-open-]").count()) === 0);
    const forced = await fetch(`${service.base}/api/collab/deploy`, { method: "POST", headers: { Authorization: `Bearer ${viewer}`, "Content-Type": "application/json" }, body: "{}" });
    check("the service refuses a viewer's deploy", forced.status === 403, String(forced.status));
  },
  { flow: EMPTY_FLOW, env: { KELM_MASTER_KEY: "gallery-e2e-master-key" } },
);
