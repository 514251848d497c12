// The line assurance screen against the real service: the board lists the
// configured line, and a scan reported by a line scanner shows on the board
// without a reload; the line report downloads as CSV; a traceability search
// for a lot nobody printed says so.
import { readFile } from "node:fs/promises";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const config = `
printers:
  - id: coder-1
    name: Case coder
    line: line-1
    transport: { kind: tcp, host: 127.0.0.1, port: 9 }
    protocol: ascii
`;

await run(
  async ({ service, browser, check }) => {
    const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
    await signInWithToken(page, service.base, await tokenWithRole(service, "viewer"), "/assurance");
    await page.locator("#line-line-1").waitFor({ timeout: 15_000 });
    const before = Number(await page.locator("#line-line-1-unexpected").textContent());
    check("the configured line is on the board with its printer", (await page.locator("#line-line-1").textContent()).includes("Case coder"));

    const scan = await service.api("POST", "/api/assurance/scan", { code: "NOT-PRINTED-1", line: "line-1", scanner: "cam-1" });
    check("the scanner's read is taken", scan.status === 200, scan.text);
    await page.locator("#line-line-1-unexpected", { hasText: String(before + 1) }).waitFor({ timeout: 15_000 });
    check("the board shows the scan without a reload", true);
    await screenshot(page, "assurance");

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#report-csv")]);
    const csv = await readFile(await download.path(), "utf8");
    check("the line report downloads as CSV with its header", csv.startsWith("window,from,to,line,printer,jobs,"), csv.slice(0, 200));

    await page.fill("#trace-text", "LOT-NOBODY");
    await page.click("#trace-go");
    await page.locator("#trace .empty").waitFor({ timeout: 10_000 });
    check("a lot nobody printed is said to have no jobs", (await page.locator("#trace .empty").textContent()) === "No print job carries this.");
  },
  { config },
);
