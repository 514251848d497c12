// The approvals screen against the real service and flow engine: an
// approve node holds two orders; a viewer sees them but no decision; an
// operator approves one from the screen and watches it go back into the
// flow, and rejects the other only with a note.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const flow = {
  flows: [{ id: "orders", name: "Orders" }],
  nodes: [
    { id: "web-in", type: "source", flow: "orders", match: "orders:web", x: 100, y: 100 },
    { id: "hold", type: "approve", flow: "orders", title: "Pay ${order}", key: "${order}", role: "operator", amount: "total", currency: "EUR", x: 300, y: 100 },
  ],
  edges: [{ id: "a", from: "web-in", to: "hold" }],
};

await run(
  async ({ service, browser, check }) => {
    for (const [order, total] of [["A-1", 12.5], ["A-2", 99]]) {
      const sent = await service.api("POST", "/api/ingest/orders/web", { order, total });
      check(`the order ${order} enters the flow`, sent.status === 200, sent.text);
    }

    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/approvals");
    await viewer.locator("#approval-list tbody tr").nth(1).waitFor({ timeout: 15_000 });
    check("both held orders are waiting", (await viewer.locator("#approval-counts").textContent()).startsWith("2 waiting"));
    await viewer.locator("#approval-list button", { hasText: "Pay A-1" }).click();
    await viewer.locator("#approval-record").waitFor({ timeout: 10_000 });
    check("the held record is shown", (await viewer.locator("#approval-record").textContent()).includes('"order": "A-1"'));
    check("a viewer is told who decides and offered no decision", (await viewer.locator("#approval-not-yours").textContent()).includes("the operator role or above") && (await viewer.locator("#approval-approve, #approval-reject").count()) === 0);

    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, await tokenWithRole(service, "operator"), "/approvals");
    await page.locator("#approval-list button", { hasText: "Pay A-1" }).click();
    await page.locator("#approval-decide").waitFor({ timeout: 10_000 });
    const amount = await page.locator("#approval-detail").textContent();
    check("the amount is shown with its currency", /12[.,]50 EUR/.test(amount), amount);
    await page.fill("#approval-note", "checked against the order");
    await page.click("#approval-approve");
    await page.locator("#approval-state", { hasText: "back in the flow" }).waitFor({ timeout: 15_000 });
    const decision = await page.locator("#approval-decision").textContent();
    check("the decision is recorded with its note", decision.includes("approved by") && decision.includes("checked against the order"), decision);
    check("the record went back into the flow", (await page.locator("#approval-state").textContent()) === "approved: back in the flow");
    await screenshot(page, "approvals-approved");

    await page.locator("#approval-list button", { hasText: "Pay A-2" }).click();
    await page.locator("#approval-title", { hasText: "Pay A-2" }).waitFor({ timeout: 10_000 });
    await page.click("#approval-reject");
    check("a rejection without a note is not sent", (await page.locator("#approval-error").textContent()) === "Say why the record is rejected.");
    await page.fill("#approval-note", "duplicate order");
    await page.click("#approval-reject");
    await page.locator("#approval-decision", { hasText: "duplicate order" }).waitFor({ timeout: 10_000 });
    check("the rejection is recorded with its reason", (await page.locator("#approval-state").textContent()).startsWith("rejected"));
    await page.locator("#approvals-screen .empty", { hasText: "Nothing is waiting" }).waitFor({ timeout: 15_000 });
    check("nothing is left waiting", (await page.locator("#approval-counts").textContent()).startsWith("0 waiting"));
    await screenshot(page, "approvals");
  },
  { flow },
);
