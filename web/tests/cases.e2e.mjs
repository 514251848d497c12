// The cases screen against the real service: a reconciliation run finds a
// payment the bank has not booked and opens a case; a viewer reads the case
// and its history and is offered no action; an operator takes the case
// with a comment half typed, which stays until it is added, is told what a
// resolution needs, resolves the case from the screen, downloads the run's
// report, and ignores the cases of a second run at once after confirming
// their count.
import { readFile } from "node:fs/promises";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const at = (x, y) => ({ flow: "pay", x, y });
const flow = {
  flows: [{ id: "pay", name: "Payments" }],
  nodes: [
    { id: "hub_in", type: "source", match: "pay:hub", ...at(100, 100) },
    { id: "bank_in", type: "source", match: "pay:bank", ...at(100, 250) },
    { id: "tick", type: "source", match: "schedule:recon", cron: "30 0 1 1 *", ...at(100, 400) },
    { id: "hub", type: "ledger", ledger: "pay", side: "hub", key: "${id}", amount: "amount", day: "${day}", retention_days: 3650, ...at(300, 100) },
    { id: "bank", type: "ledger", ledger: "pay", side: "bank", key: "${id}", amount: "amount", day: "${day}", retention_days: 3650, ...at(300, 250) },
    { id: "rec", type: "reconcile", name: "hub-vs-bank", left: { ledger: "pay", side: "hub" }, right: { ledger: "pay", side: "bank" }, ...at(300, 400) },
  ],
  edges: [
    { id: "e1", from: "hub_in", to: "hub" },
    { id: "e2", from: "bank_in", to: "bank" },
    { id: "e3", from: "tick", to: "rec" },
  ],
};

await run(
  async ({ service, browser, check }) => {
    const send = async (what, path, body) => {
      const sent = await service.api("POST", path, body);
      check(what, sent.status === 200, sent.text);
    };
    const reconcile = (day) => send(`the reconciliation of ${day} runs`, "/api/ingest/schedule/recon", { _schedule: { previous_date: day } });
    await send("the hub books A-1", "/api/ingest/pay/hub", { id: "A-1", amount: 12.5, day: "2026-03-30" });
    await reconcile("2026-03-30");

    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/cases");
    await viewer.locator("#case-list tbody tr").first().waitFor({ timeout: 15_000 });
    check("the open case is counted", (await viewer.locator("#case-counts").textContent()).startsWith("1 open"));
    const row = await viewer.locator("#case-list tbody tr").first().textContent();
    check("the case names its key, run and what differs", row.includes("A-1") && row.includes("hub-vs-bank") && row.includes("missing in bank"), row);
    await viewer.click("#case-list button:has-text('A-1')");
    await viewer.locator("#case-history li").first().waitFor({ timeout: 10_000 });
    check("the history starts with the run that opened it", (await viewer.locator("#case-history").textContent()).includes("opened by a reconciliation run"));
    const sides = await viewer.locator("#case-sides").textContent();
    check("the sides show the hub's entry and the bank's absence", sides.includes("12.50") && sides.includes("No entry for A-1"), sides);
    check(
      "a viewer is offered no action on a case",
      (await viewer.locator("#case-not-yours").count()) === 1 && (await viewer.locator("#case-actions, #case-bulk, [id^=case-tick-]").count()) === 0,
    );
    await screenshot(viewer, "cases-viewer");
    await viewer.click("#case-tab-reports");
    await viewer.click("#report-list button:has-text('hub-vs-bank, 2026-03-30')");
    await viewer.locator("#report-download").waitFor({ timeout: 10_000 });
    check("a viewer may download a report but not open cases from it", (await viewer.locator("#report-open-cases").count()) === 0);

    const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
    await signInWithToken(page, service.base, await tokenWithRole(service, "operator"), "/cases");
    await page.click("#case-list button:has-text('A-1')");
    await page.locator("#case-actions").waitFor({ timeout: 10_000 });
    await page.fill("#case-comment", "asked the bank");
    await page.click("#case-take");
    await page.locator("#case-take").waitFor({ state: "detached", timeout: 10_000 });
    check("a comment being typed outlives another action on the case", (await page.inputValue("#case-comment")) === "asked the bank");
    await page.click("#case-comment-add");
    await page.locator("#case-comments", { hasText: "asked the bank" }).waitFor({ timeout: 10_000 });
    check("the comment box clears once its comment is added", (await page.inputValue("#case-comment")) === "");
    await page.selectOption("#case-change-status", "resolved");
    await page.click("#case-change-apply");
    check("resolving without saying how is not sent", (await page.locator("#case-change-error").textContent()) === "Say how it was resolved: matched, corrected or written off.");
    await page.selectOption("#case-change-resolution", "matched");
    await page.fill("#case-change-comment", "bank booked it a day late");
    await page.click("#case-change-apply");
    await page.locator("#case-state", { hasText: "resolved, matched" }).waitFor({ timeout: 10_000 });
    const history = await page.locator("#case-history").textContent();
    check("the history records the resolution with its note", history.includes("moved from open to resolved, matched: “bank booked it a day late”"), history);
    await page.locator("#cases-screen .empty", { hasText: "No case is open" }).waitFor({ timeout: 10_000 });
    check("the resolved case leaves the queue", (await page.locator("#case-counts").textContent()).startsWith("0 open · 0 being investigated · 1 resolved"));
    const stored = (await service.api("GET", "/api/cases?status=resolved")).json;
    check("the service holds the case as resolved", stored.items[0]?.resolution === "matched" && stored.items[0]?.resolved_by !== null, JSON.stringify(stored));
    await screenshot(page, "cases-resolved");

    await page.click("#case-tab-reports");
    await page.click("#report-list button:has-text('hub-vs-bank, 2026-03-30')");
    await page.locator("#report-exceptions").waitFor({ timeout: 10_000 });
    check("the report lists its exception", (await page.locator("#report-exceptions tbody").textContent()).includes("A-1"));
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 15_000 }), page.click("#report-download")]);
    const csv = await readFile(await download.path(), "utf8");
    check("the report's CSV is downloaded with the caller's token", csv.startsWith("kind,key,hub_amount,bank_amount,difference") && csv.includes("missing_right,A-1,12.5"), csv);
    await page.locator("#tally-list tbody tr").first().waitFor({ timeout: 10_000 });
    check("the ledger tally shows the hub's entry", (await page.locator("#tally-list").textContent()).includes("hub"));
    await screenshot(page, "reconcile-reports");

    // A second run with two unbooked payments: both ignored at once.
    for (const id of ["B-1", "B-2"]) await send(`the hub books ${id}`, "/api/ingest/pay/hub", { id, amount: 3, day: "2026-03-31" });
    await reconcile("2026-03-31");
    await page.click("#case-tab-cases");
    await page.locator("#case-list tbody tr").nth(1).waitFor({ timeout: 15_000 });
    await page.selectOption("#case-bulk-status", "ignored");
    await page.fill("#case-bulk-comment", "test payments");
    await page.click("#case-bulk-apply");
    await page.locator("#case-bulk-question").waitFor({ timeout: 10_000 });
    check("the count is confirmed before every matching case is changed", (await page.locator("#case-bulk-question").textContent()).startsWith("This changes 2 cases"));
    await page.click("#confirm-dialog-ok");
    await page.locator("#case-bulk-outcome", { hasText: "2 of 2 changed." }).waitFor({ timeout: 10_000 });
    await page.locator("#cases-screen .empty", { hasText: "No case is open" }).waitFor({ timeout: 10_000 });
    check("both cases are ignored", (await page.locator("#case-counts").textContent()).includes("2 ignored"));
  },
  { flow },
);
