// The insight screen against the real service: a flow with a service-level
// target shows its figures once orders have passed, the month's report is
// previewed, an operator sends a test alert that reaches the configured
// webhook, and a viewer is offered no test alert.
import { createServer } from "node:http";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

// The alert webhook: every POST it receives.
const received = [];
const hook = createServer((req, res) => {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    received.push({ method: req.method, body });
    res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
  });
});
await new Promise((resolve) => hook.listen(0, "127.0.0.1", resolve));

const config = `
telemetry:
  alerts:
    webhook_url: http://127.0.0.1:${hook.address().port}/alerts
`;

const flow = {
  flows: [{ id: "orders", name: "Orders", sla: { success_rate: 99.5, min_requests: 1 } }],
  nodes: [{ id: "web-in", type: "source", flow: "orders", match: "orders:web", x: 100, y: 100 }],
  edges: [],
};

try {
  await run(
    async ({ service, browser, check }) => {
      for (const order of ["A-1", "A-2", "A-3"]) {
        const sent = await service.api("POST", "/api/ingest/orders/web", { order });
        check(`the order ${order} enters the flow`, sent.status === 200, sent.text);
      }

      const operator = await (await browser.newContext()).newPage();
      await signInWithToken(operator, service.base, await tokenWithRole(service, "operator"), "/insight");
      const row = operator.locator("#sla-flows tbody tr", { hasText: "Orders" });
      await row.waitFor({ timeout: 15_000 });
      check("the flow is shown with its target", (await row.textContent()).includes("99.5 % succeed"), await row.textContent());
      // The figures are read when the screen asks; ask again until the three
      // orders are counted.
      for (;;) {
        const cells = await row.locator("td").allTextContents();
        if (cells[4] === "3") break;
        await operator.selectOption("#sla-range", (await operator.inputValue("#sla-range")) === "24h" ? "6h" : "24h");
        await operator.locator("#sla-flows tbody tr", { hasText: "Orders" }).waitFor({ timeout: 15_000 });
      }
      const cells = await row.locator("td").allTextContents();
      check("the flow's figures: all three served", cells[2] === "100.0 %" && cells[5] === "0", cells.join(" | "));
      check("no incident is open", await operator.locator("#sla-no-incidents").isVisible());

      await operator.click("#test-alert-send");
      const result = await operator.locator("#test-alert-result").textContent({ timeout: 15_000 });
      check("the test alert is reported sent", result === "Test alert sent to webhook.", result);
      check("the webhook received it", received.some((r) => r.method === "POST"), JSON.stringify(received));

      await operator.locator("#report-totals").waitFor({ timeout: 15_000 });
      check("the month's report totals are shown", (await operator.locator("#report-totals").textContent()).includes("requests"));
      const preview = operator.frameLocator("#report-preview");
      await preview.locator("body").waitFor({ timeout: 15_000 });
      check("the report is previewed", ((await preview.locator("body").textContent()) ?? "").includes("Orders"));
      await screenshot(operator, "insight");

      const viewer = await (await browser.newContext()).newPage();
      await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/insight");
      await viewer.locator("#sla-flows tbody tr", { hasText: "Orders" }).waitFor({ timeout: 15_000 });
      check("a viewer reads the figures but sends no test alert", (await viewer.locator("#test-alert-send").count()) === 0 && (await viewer.locator("#needs-role").textContent()).includes("Only operators can send a test alert"));
    },
    { config, flow },
  );
} finally {
  hook.close();
}
