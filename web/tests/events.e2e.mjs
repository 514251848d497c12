// The business events screen against the real service and flow engine: a
// source feeds an event node whose events go to storage and to the live
// hub. The catalogue lists the shipped types and shows one with its schema,
// personal fields and producing node, and checks a pasted record; the live
// feed shows an event the moment the flow delivers it; the event log finds
// it by subject and type, with the guest's name masked.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const flow = {
  flows: [{ id: "guests", name: "Guests" }],
  nodes: [
    { id: "crm-in", type: "source", flow: "guests", match: "crm:*", x: 100, y: 100 },
    { id: "profile", type: "event", flow: "guests", label: "Guest profile", event_type: "guest.updated", data_from: "guest", subject: "${guest.guest_id}", x: 300, y: 100 },
    { id: "history", type: "sink", flow: "guests", sink: "storage", x: 500, y: 60 },
    { id: "feed", type: "sink", flow: "guests", sink: "hub", x: 500, y: 160 },
  ],
  edges: [
    { id: "a", from: "crm-in", to: "profile" },
    { id: "b", from: "profile", to: "history" },
    { id: "c", from: "profile", to: "feed" },
  ],
};

const guest = (id, name) => ({ guest: { guest_id: id, full_name: name } });

await run(
  async ({ service, browser, check }) => {
    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, await tokenWithRole(service, "viewer"), "/events");
    await page.locator("#event-types").waitFor({ timeout: 10_000 });
    check("the shipped event types are listed", (await page.locator("#event-types tbody tr").count()) === 13);
    const row = await page.locator("#event-types tbody tr", { hasText: "guest.updated" }).textContent();
    check("a type shows its producing node and flow", row.includes("Guest profile (Guests)"), row);

    await page.click('[id="event-open-guest.updated"]');
    const schema = await page.locator("#event-type-schema").textContent();
    check("the type's schema is readable", schema.includes('"full_name"') && schema.includes('"required"'), schema);
    const personal = await page.locator("#event-type-sensitive").textContent();
    check("the personal fields are named", personal.includes("full_name") && personal.includes("email"), personal);

    await page.fill("#event-check-record", JSON.stringify({ guest_id: "G-1" }));
    await page.click("#event-check-run");
    await page.locator("#event-check-result .error-list").waitFor({ timeout: 10_000 });
    const problems = await page.locator("#event-check-result").textContent();
    check("a record without a required field is shown not to fit", problems.includes("full_name"), problems);
    await page.fill("#event-check-record", "{not json");
    await page.click("#event-check-run");
    check("text that is not JSON is said so before anything is sent", (await page.locator("#event-check [role=alert]").textContent()).includes("not JSON"));
    await screenshot(page, "events-catalogue");

    // The feed does not replay: probes go in until the first one reaches
    // the open page, then the event under test.
    await page.click("#events-tab-live");
    await page.locator("#feed-state").filter({ hasText: "Live" }).waitFor({ timeout: 10_000 });
    let probed = false;
    for (let i = 0; i < 100 && !probed; i++) {
      const sent = await service.api("POST", "/api/ingest/crm/probe", guest("probe", "Probe Person"));
      check("a probe enters the flow", sent.status === 200, sent.text);
      probed = await page
        .locator("#event-feed tbody tr")
        .first()
        .waitFor({ timeout: 500 })
        .then(() => true, () => false);
    }
    check("the live feed shows an event as it arrives", probed);
    await page.click("#feed-clear");
    const sent = await service.api("POST", "/api/ingest/crm/g1", guest("G-1", "Rina Hartono"));
    check("the event enters the flow", sent.status === 200, sent.text);
    const live = page.locator("#event-feed tbody tr", { hasText: "G-1" });
    await live.waitFor({ timeout: 10_000 });
    const liveText = await live.textContent();
    check("the live event shows its type and subject", liveText.includes("guest.updated"), liveText);
    await live.locator("summary").click();
    check("the live event's personal data is masked", !(await live.textContent()).includes("Rina Hartono"), await live.textContent());
    await screenshot(page, "events-live");

    await page.click("#events-tab-log");
    await page.fill("#log-subject", "G-1");
    // The tab shows the whole log first, the probes and G-1 among it: rows
    // count only once the filtered reply has replaced it.
    const filtered = page.waitForResponse((r) => r.url().includes("/api/events/log?") && new URL(r.url()).searchParams.get("subject") === "G-1", { timeout: 10_000 });
    await page.click("#log-apply");
    await filtered;
    const stored = page.locator("#event-log tbody tr", { hasText: "G-1" });
    await stored.waitFor({ timeout: 10_000 });
    check("the log filtered by subject holds only that event", (await page.locator("#event-log tbody tr").count()) === 1);
    await stored.locator("summary").click();
    const data = await stored.textContent();
    check("the stored event's data shows, its personal data masked", data.includes('"guest_id": "G-1"') && !data.includes("Rina Hartono"), data);

    await page.selectOption("#log-type", "item.updated");
    await page.click("#log-apply");
    await page.locator(".empty", { hasText: "No stored event matches" }).waitFor({ timeout: 10_000 });
    check("a type with no events shows the empty state", true);
    await screenshot(page, "events-log");
  },
  { flow },
);
