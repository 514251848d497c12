// The security-event export panel of the status screen against the real
// service: two collectors (a webhook on loopback that takes the events and
// a syslog address where nobody listens) are listed with what they take;
// an operator's test event reaches the webhook and names the syslog
// failure; a viewer sees the panel but cannot send a test.
import { createServer } from "node:http";
import { createServer as createTcp } from "node:net";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const received = [];
const collector = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    received.push(body);
    res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
  });
});
await new Promise((resolve) => collector.listen(0, "127.0.0.1", resolve));
// A port that was free a moment ago: nothing listens there.
const closed = await new Promise((resolve) => {
  const probe = createTcp().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

const config = `
insight:
  siem:
    enabled: true
    host: line-edge
    batch: { flush_secs: 1 }
    retry: { max_attempts: 1 }
    sinks:
      - kind: webhook
        name: soc-webhook
        url: "http://127.0.0.1:${collector.address().port}/events"
      - kind: syslog
        name: soc-syslog
        address: "127.0.0.1:${closed}"
`;

await run(
  async ({ service, browser, check }) => {
    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, await tokenWithRole(service, "operator"), "/");
    await page.locator("#siem-sinks").waitFor({ timeout: 15_000 });
    const sinks = await page.locator("#siem-sinks tbody").textContent();
    check("both collectors are listed with their kind", sinks.includes("soc-webhook (webhook)") && sinks.includes("soc-syslog (syslog)"), sinks);
    check("the panel says what is sent and as whom", (await page.locator("#siem-panel").textContent()).includes("as line-edge"));

    await page.click("#siem-test");
    await page.locator("#siem-test-results li").nth(1).waitFor({ timeout: 30_000 });
    const results = await page.locator("#siem-test-results").textContent();
    check("the webhook took the test event", results.includes("soc-webhook: delivered"), results);
    check("the syslog failure is named", /soc-syslog: (?!delivered)\S/.test(results), results);
    check("the collector received the test event", received.some((b) => b.includes("Test event from kelm-loom")), JSON.stringify(received));
    await screenshot(page, "status-siem");

    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/");
    await viewer.locator("#siem-sinks").waitFor({ timeout: 15_000 });
    check("a viewer sees the collectors but cannot send a test", (await viewer.locator("#siem-test").count()) === 0);
  },
  { config },
);
collector.close();
