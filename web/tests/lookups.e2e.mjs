// The lookup tables screen against the real service: an editor creates a
// table, checks a CSV file with one bad row (the row's problem is shown),
// imports the other rows, finds an entry by search, changes it, adds one
// and downloads the table as CSV; a viewer reads the same table and is
// offered none of the changes.
import { readFile } from "node:fs/promises";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

// Row 3 (the A2 record) has one cell too few; the quoted cell of A1 holds a
// comma and a line break, so text lines and rows differ.
const CSV = 'key,name,park\nA1,"North, East\nGate",P1\nA2,x\nA3,South,P3\n';

await run(async ({ service, browser, check }) => {
  const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
  await signInWithToken(page, service.base, service.token, "/lookups");
  await page.locator("#lookup-new").waitFor({ timeout: 10_000 });

  // The built-in example table cannot be made twice.
  await page.locator("#lookup-tables tbody tr").first().waitFor({ timeout: 10_000 });
  const example = await page.locator("#lookup-tables tbody button").first().textContent();
  await page.fill("#lookup-new-name", example);
  check("a name in use cannot be created again", (await page.locator("#lookup-new-taken").count()) === 1 && (await page.locator("#lookup-new-create").isDisabled()));

  await page.fill("#lookup-new-name", "fill_outlets");
  await page.fill("#lookup-new-description", "Filling outlets per line");
  await page.fill("#lookup-new-owner", "line 2 supervisor");
  await page.click("#lookup-new-create");
  await page.locator("#lookup-table-name").filter({ hasText: "fill_outlets" }).waitFor({ timeout: 10_000 });
  await page.locator("#lookup-entries .empty").waitFor({ timeout: 10_000 });
  check("a new table says it has no entries yet", (await page.locator("#lookup-entries .empty").textContent()).includes("no entries yet"));
  const listed = await page.locator("#lookup-tables tbody").textContent();
  check("the new table is listed with its description and owner", listed.includes("Filling outlets per line") && listed.includes("line 2 supervisor"), listed);

  await page.setInputFiles("#import-file", { name: "outlets.csv", mimeType: "text/csv", buffer: Buffer.from(CSV) });
  await page.click("#import-check");
  await page.locator("#import-errors").waitFor({ timeout: 10_000 });
  const problems = await page.locator("#import-errors").textContent();
  check("the check names the bad row and its problem", problems.includes("row 3: row has 2 fields, the header has 3"), problems);
  check("the check names no other row", (await page.locator("#import-errors li").count()) === 1, problems);
  check("nothing was imported by the check", (await page.locator("#lookup-entries .empty").count()) === 1);
  const rest = await page.locator("#import-rest").textContent();
  check("the good rows can be imported without the bad one", rest.includes("other 2 rows, leaving out 1"), rest);
  await screenshot(page, "lookups-import-check");

  await page.click("#import-rest");
  await page.locator("#import-done").waitFor({ timeout: 10_000 });
  const done = await page.locator("#import-done").textContent();
  check("the import reports the rows imported and the row left out", done.includes("2 rows imported: 2 new") && done.includes("1 row(s) with problems were left out"), done);
  await page.locator("#entry-count").filter({ hasText: "2 entries" }).waitFor({ timeout: 10_000 });
  // The entries and the table's new columns are fetched side by side after
  // an import: wait for the values to show before judging the rows.
  await page.locator("#entry-table tbody").filter({ hasText: "North, East" }).waitFor({ timeout: 10_000 }).catch(() => {});
  const entries = await page.locator("#entry-table tbody").textContent();
  check("the imported entries are shown, the bad row is not", entries.includes("A1") && entries.includes("North, East") && entries.includes("A3") && !entries.includes("A2"), entries);

  await page.fill("#entry-search", "South");
  await page.click("#entry-search-go");
  await page.locator("#entry-count").filter({ hasText: "1 entries match" }).waitFor({ timeout: 10_000 });
  check("a search shows only the matching entry", (await page.locator("#entry-table tbody tr").count()) === 1);

  await page.click("#entry-edit-A3");
  await page.fill("#entry-value-name", "South Gate");
  await page.click("#entry-save");
  await page.locator("#entry-table tbody").filter({ hasText: "South Gate" }).waitFor({ timeout: 10_000 });
  check("an edited entry shows its new value", true);

  await page.fill("#entry-search", "");
  await page.click("#entry-search-go");
  await page.click("#entry-new");
  await page.fill("#entry-key", "A2");
  await page.fill("#entry-value-name", "x");
  await page.click("#entry-save");
  await page.locator("#entry-count").filter({ hasText: "3 entries" }).waitFor({ timeout: 10_000 });
  check("an added entry is listed", (await page.locator("#entry-table tbody").textContent()).includes("A2"));

  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#lookup-export")]);
  const csv = await readFile(await download.path(), "utf8");
  check("the download is named after the table", download.suggestedFilename() === "fill_outlets.csv", download.suggestedFilename());
  check(
    "the download holds every entry in key order",
    csv === 'key,name,park\nA1,"North, East\nGate",P1\nA2,x,\nA3,South Gate,P3\n',
    JSON.stringify(csv),
  );
  await screenshot(page, "lookups");

  const viewer = await (await browser.newContext()).newPage();
  await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/lookups");
  await viewer.click("#lookup-open-fill_outlets");
  await viewer.locator("#entry-count").filter({ hasText: "3 entries" }).waitFor({ timeout: 10_000 });
  check("a viewer reads the entries and may download them", (await viewer.locator("#lookup-export").count()) === 1);
  check(
    "a viewer is offered no change",
    (await viewer.locator("#lookup-new, #lookup-delete, #lookup-import, #entry-new, [id^=entry-edit-], [id^=entry-delete-]").count()) === 0,
  );
});
