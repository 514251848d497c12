// The audit log screen against the real service: calls a viewer token was
// refused appear with who made them; the filters narrow the list to what the
// API returns for them; paging walks back through older entries and forward
// again; the CSV export downloads the filtered rows (and is itself audited);
// a viewer is told the log is for administrators.
import { readFileSync } from "node:fs";
import { run, screenshot, signInWithToken } from "./harness.mjs";

const VIEWER = "line-3-panel";
// More refusals than the smallest page holds, so that the list has an older page.
const REFUSALS = 60;

await run(async ({ service, browser, check }) => {
  const made = await service.api("POST", "/api/auth/tokens", { name: VIEWER, role: "viewer" });
  check("a viewer token is made", made.status === 201, made.text);
  const viewerToken = made.json.token;
  for (let i = 0; i < REFUSALS; i++) {
    const refused = await fetch(`${service.base}/api/auth/tokens`, {
      method: "POST",
      headers: { Authorization: `Bearer ${viewerToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({ name: `sneaky-${i}`, role: "admin" }),
    });
    if (refused.status !== 403) check("the viewer's token creation is refused", false, String(refused.status));
  }

  // A source add the service refuses with `ok` false is recorded as failed, with its reason.
  const badSource = await service.api("POST", "/api/sources", { kind: "inject", id: "a b", payload: {} });
  check("a source with a bad id is refused in the body", badSource.json?.ok === false, badSource.text);
  const sourceRows = await service.api("GET", "/api/audit?action=source.add");
  const sourceRow = sourceRows.json?.entries?.[0];
  check("its audit row says error with the reason", sourceRow?.result === "error" && sourceRow?.detail?.error === badSource.json.error, sourceRows.text);
  const denied = await service.api("GET", `/api/audit?actor=${VIEWER}&result=denied&limit=1`);
  const deniedRow = denied.json?.entries?.[0];
  check("a role refusal's row says denied with 403", deniedRow?.result === "denied" && deniedRow?.status === 403, denied.text);

  const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
  await signInWithToken(page, service.base, service.token, "/audit");
  const rows = page.locator("#audit-table tbody tr");
  await rows.first().waitFor({ timeout: 10_000 });
  const refusedRow = rows.filter({ hasText: VIEWER }).first();
  await refusedRow.waitFor({ timeout: 10_000 });
  const text = await refusedRow.textContent();
  check("a refused call is listed with who made it, what and the outcome",
    text.includes("token.create") && text.includes("refused (403)") && text.includes("(viewer)"), text);

  // Filters: what the screen lists is what the API answers for the same filters.
  await page.fill("#audit-actor", VIEWER);
  await page.selectOption("#audit-result", "denied");
  await page.selectOption("#audit-limit", "50");
  await page.click("#audit-apply");
  await page.waitForFunction(
    (name) => {
      const cells = [...document.querySelectorAll("#audit-table tbody tr")];
      return cells.length > 0 && cells.every((r) => r.textContent.includes(name));
    },
    VIEWER,
    { timeout: 10_000 },
  );
  const expected = await service.api("GET", `/api/audit?actor=${VIEWER}&result=denied&limit=50`);
  const shownIds = await rows.count();
  check("the filtered list shows the API's page for those filters", shownIds === expected.json.entries.length,
    `${shownIds} shown, ${expected.json.entries.length} from the API`);
  check("every filtered row is the viewer's refusal",
    (await rows.allTextContents()).every((t) => t.includes(VIEWER) && t.includes("refused")));

  // Paging: 60 refusals at 50 a page leave 10 on the older page.
  check("the older page can be reached", await page.locator("#audit-older").isEnabled());
  const firstOnTop = await rows.first().textContent();
  await page.click("#audit-older");
  await page.waitForFunction(() => document.querySelectorAll("#audit-table tbody tr").length === 10, null, { timeout: 10_000 });
  check("the older page holds the rest", (await rows.count()) === REFUSALS - 50);
  check("the older page is the last", await page.locator("#audit-older").isDisabled());
  await page.click("#audit-newer");
  await page.waitForFunction(() => document.querySelectorAll("#audit-table tbody tr").length === 50, null, { timeout: 10_000 });
  check("going back shows the newest page again", (await rows.first().textContent()) === firstOnTop);

  // The export carries the same filters.
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 15_000 }), page.click("#audit-export")]);
  check("the export is saved as audit.csv", download.suggestedFilename() === "audit.csv", download.suggestedFilename());
  const csv = readFileSync(await download.path(), "utf8").trimEnd().split("\n");
  check("the file starts with the header line", csv[0] === "id,ts,time,actor,actor_kind,role,action,target,result,status,request_id,method,path,ip,detail", csv[0]);
  check("the file holds every matching entry, not just one page", csv.length - 1 === REFUSALS, `${csv.length - 1} rows`);
  check("every row of the file is the viewer's refusal", csv.slice(1).every((line) => line.includes(`,${VIEWER},`) && line.includes(",denied,403,")));
  const exports = await service.api("GET", "/api/audit?action=audit.export");
  check("the download itself is in the audit log", exports.json.entries.length === 1, exports.text);

  await page.click("#audit-clear");
  await page.locator("#audit-table tbody tr", { hasText: "audit.export" }).first().waitFor({ timeout: 10_000 });
  check("clearing the filters lists every kind of entry again", true);
  await screenshot(page, "audit");

  const viewer = await (await browser.newContext()).newPage();
  await signInWithToken(viewer, service.base, viewerToken, "/audit");
  await viewer.locator("#needs-role").waitFor({ timeout: 10_000 });
  check("a viewer is told the audit log is for administrators",
    (await viewer.locator("#needs-role").textContent()).includes("Only administrators can read the audit log"));
  check("a viewer gets no filters or export", (await viewer.locator("#audit-filters, #audit-export").count()) === 0);
});
