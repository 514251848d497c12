// The dead-letter screen against the real service and flow engine: the
// store sink refuses readings whose spindle speed is not a number, so they
// are parked; the screen lists and filters them, shows one with its error,
// refuses a correction that is not a JSON object, saves a real correction,
// replays it into the node so it leaves the waiting list, and discards the
// rest in bulk only after a dialog that names how many it touches.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const flow = {
  flows: [{ id: "presses", name: "Presses" }],
  nodes: [
    { id: "erp-in", type: "source", flow: "presses", match: "erp:*", x: 100, y: 100 },
    { id: "keep", type: "sink", flow: "presses", sink: "storage", x: 320, y: 100 },
  ],
  edges: [{ id: "in-keep", from: "erp-in", to: "keep" }],
};

const rowsOf = (page) => page.locator("#dead-letter-list tbody tr");

await run(
  async ({ service, browser, check }) => {
    for (const [press, speed] of [["press-1", "fast"], ["press-2", "slow"], ["press-3", "stopped"]]) {
      const sent = await service.api("POST", `/api/ingest/erp/${press}?wait_ms=10000`, { machine: { id: press }, source: "erp", timestamp: new Date().toISOString(), status: { state: "running" }, spindle: { speed } });
      check(`the flow refuses the reading of ${press}`, sent.status === 422, sent.text);
    }
    const parked = await service.api("GET", "/api/pipeline/dead-letters?q=press-1");
    check("the refused record is parked as a dead letter", parked.json?.total === 1, parked.text);
    const id = parked.json.items[0].id;

    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, service.token, "/dead-letters");
    await page.locator("#dead-letter-list").waitFor({ timeout: 10_000 });
    check("the three waiting letters are listed", (await rowsOf(page).count()) === 3);
    check("the waiting count is shown", (await page.locator("#count-open").textContent()) === "3");

    // Filters: a node that did not fail empties the list; the failing node lists all three.
    await page.fill("#filter-node", "erp-in");
    await page.click("#filter-apply");
    await page.locator("#dead-letter-results .empty").waitFor({ timeout: 10_000 });
    check("a node filter with no failures shows the empty state", true);
    await page.fill("#filter-node", "keep");
    await page.fill("#filter-q", "press-1");
    await page.click("#filter-apply");
    await page.waitForFunction(() => document.querySelectorAll("#dead-letter-list tbody tr").length === 1, null, { timeout: 10_000 });
    check("node and text filters narrow the list to one letter", true);

    // Times are picked in local time: a range that ended long ago is empty,
    // one that starts an hour ago holds the letter.
    await page.fill("#filter-until", "2020-01-01T00:00");
    await page.click("#filter-apply");
    await page.locator("#dead-letter-results .empty").waitFor({ timeout: 10_000 });
    check("a time range that ended before the failures lists nothing", true);
    const hourAgo = await page.evaluate(() => {
      const d = new Date(Date.now() - 3_600_000);
      const two = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    });
    await page.fill("#filter-until", "");
    await page.fill("#filter-since", hourAgo);
    await page.click("#filter-apply");
    await page.waitForFunction(() => document.querySelectorAll("#dead-letter-list tbody tr").length === 1, null, { timeout: 10_000 });
    check("a time range from an hour ago lists the letter", true);

    await page.click(`#inspect-${id}`);
    await page.locator("#letter-error").waitFor({ timeout: 10_000 });
    const error = await page.locator("#letter-error").textContent();
    check("the letter shows its error", error.includes("\"fast\""), error);
    check("the letter names the failing node", (await page.locator("#letter-node").textContent()) === "keep");

    // A correction that is not a JSON object cannot be saved.
    for (const bad of ['{"spindle": {', "[1, 2]"]) {
      await page.fill("#record-text", bad);
      check(`"${bad}" is refused in words`, (await page.locator("#record-invalid").isVisible()) && (await page.locator("#record-save").isDisabled()));
    }
    const record = JSON.parse(await page.locator("#letter-value").textContent());
    check("the parked record is shown", record.spindle?.speed === "fast", JSON.stringify(record));
    await page.fill("#record-text", JSON.stringify({ ...record, spindle: { speed: 1200 } }, null, 2));
    await page.click("#record-save");
    await page.locator("#letter-edited-value").waitFor({ timeout: 10_000 });
    check("the saved correction is shown beside the original", JSON.parse(await page.locator("#letter-edited-value").textContent()).spindle.speed === 1200);

    await screenshot(page, "dead-letters-letter");
    await page.selectOption("#replay-target", "node");
    await page.click("#letter-replay");
    await page.locator("#letter-message").waitFor({ timeout: 20_000 });
    const outcome = await page.locator("#letter-message").textContent();
    check("the corrected record is replayed into the node", outcome.startsWith("Replayed"), outcome);
    const replayed = await service.api("GET", `/api/pipeline/dead-letters/${id}`);
    check("the letter is marked replayed", replayed.json?.status === "replayed", replayed.text);
    await page.waitForFunction(() => document.querySelectorAll("#dead-letter-list tbody tr").length === 0, null, { timeout: 10_000 });
    check("the replayed letter leaves the waiting list", true);
    check("its history records the correction and the replay", ["edit", "replay"].every((a) => replayed.json.audit.some((e) => e.action === a)));

    // A viewer sees the letters and their records but nothing that changes them.
    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/dead-letters");
    await viewer.locator("#dead-letter-list").waitFor({ timeout: 10_000 });
    check("a viewer gets no bulk actions", (await viewer.locator("#bulk-actions").count()) === 0);
    await viewer.locator("#dead-letter-list tbody tr button").first().click();
    await viewer.locator("#letter-value").waitFor({ timeout: 10_000 });
    check("a viewer can read a letter but not correct, replay or discard it", (await viewer.locator("#record-editor, #letter-actions").count()) === 0);

    // Bulk discard of everything still waiting: the dialog names the count
    // and warns that no filter is set; cancelling leaves the letters alone.
    await page.click("#letter-close");
    await page.click("#dead-letter-filters button.secondary");
    await page.waitForFunction(() => document.querySelectorAll("#dead-letter-list tbody tr").length === 2, null, { timeout: 10_000 });
    await page.click("#bulk-discard");
    await page.locator("#confirm-dialog").waitFor({ timeout: 5_000 });
    const question = await page.locator("#bulk-question").textContent();
    check("the bulk dialog names how many letters it discards", question.includes("2 open dead letters"), question);
    check("the bulk dialog warns that no filter is set", await page.locator("#bulk-unfiltered").isVisible());
    await screenshot(page, "dead-letters");
    await page.click("#confirm-dialog-cancel");
    const afterCancel = await service.api("GET", "/api/pipeline/dead-letters");
    check("cancelling discards nothing", afterCancel.json?.total === 2, afterCancel.text);

    await page.click("#bulk-discard");
    await page.fill("#bulk-reason", "readings taken again");
    await page.click("#confirm-dialog-ok");
    await page.locator("#bulk-outcome").filter({ hasText: "Discarded 2." }).waitFor({ timeout: 10_000 });
    await page.locator("#dead-letter-results .empty").waitFor({ timeout: 10_000 });
    check("the confirmed bulk discard empties the waiting list", true);
    const discarded = await service.api("GET", "/api/pipeline/dead-letters?status=discarded");
    check(
      "both letters are discarded with the reason",
      discarded.json?.total === 2 && discarded.json.items.every((l) => l.last_result === "discarded: readings taken again"),
      discarded.text,
    );
    await page.click("#dead-letter-history summary");
    await page.locator("#dead-letter-actions").filter({ hasText: "bulk discard" }).waitFor({ timeout: 10_000 });
    const history = await page.locator("#dead-letter-actions tbody").textContent();
    check("the recent actions show the bulk discard and the correction", history.includes("several") && history.includes("corrected"), history);
  },
  { flow },
);
