// The printers screen against the real service and a text-line printer on
// loopback (the ascii family: one command per line, "OK" or "ERR n" back):
// the printers are listed with their line and link, a live status request
// shows the printer's answer, a manual job sends its message and fields and
// shows its steps and confirmation, a job the printer refuses shows why,
// and both land in the job log.
import { createServer } from "node:net";
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

// The printer: answers every line with OK, except a message it does not
// know ("SEL BAD…"), which it refuses. Keeps the lines it received.
const received = [];
const printer = createServer((socket) => {
  let buffered = "";
  socket.on("data", (chunk) => {
    buffered += chunk.toString("latin1");
    let end;
    while ((end = buffered.indexOf("\r\n")) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      received.push(line);
      socket.write(line.startsWith("SEL BAD") ? "ERR 7 unknown message\r\n" : "OK\r\n");
    }
  });
  socket.on("error", () => {});
});
await new Promise((resolve) => printer.listen(0, "127.0.0.1", resolve));
const { port } = printer.address();

const config = `
printers:
  - id: coder-1
    name: Case coder
    line: line-1
    transport: { kind: tcp, host: 127.0.0.1, port: ${port} }
    protocol: ascii
    select: "SEL {message}"
    data: "DATA {lot};{code}"
    status: "ST"
    ack: "^OK"
    nak: "^ERR"
    fields: { lot: lot, code: code }
  - id: coder-2
    line: line-2
    enabled: false
    transport: { kind: tcp, host: 127.0.0.1, port: 9 }
    protocol: ascii
`;

await run(
  async ({ service, browser, check }) => {
    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, service.token, "/printers");
    await page.locator("#printer-list").waitFor({ timeout: 10_000 });
    const list = await page.locator("#printer-list tbody").textContent();
    check("both printers are listed with name, line and link", ["Case coder (coder-1)", "line-1", "line-2", `127.0.0.1:${port}`].every((t) => list.includes(t)), list);
    check("the switched-off printer says so", (await page.locator("#printer-state-coder-2").textContent()) === "switched off");
    check("a switched-off printer cannot be asked", (await page.locator("#printer-ask-coder-2").count()) === 0);

    await page.click("#printer-ask-coder-1");
    await page.locator("#printer-answer-coder-1").waitFor({ timeout: 10_000 });
    const answer = await page.locator("#printer-answer-coder-1").textContent();
    check("the live status shows the printer's answer", answer.includes("reply: OK"), answer);

    // A manual job: message and the printer's two fields.
    await page.fill("#job-message", "CASE-LABEL");
    check("the form offers the printer's fields", (await page.inputValue("#job-field-name-0")) === "code" && (await page.inputValue("#job-field-name-1")) === "lot");
    await page.fill("#job-field-value-0", "0123");
    await page.fill("#job-field-value-1", "A17");
    await page.click("#job-run");
    await page.locator("#job-report").waitFor({ timeout: 15_000 });
    const steps = await page.locator("#job-steps").textContent();
    check("the job's steps are shown", steps.includes("select message CASE-LABEL: ACK") && steps.includes("set 2 field(s): ACK"), steps);
    check("the printer acknowledged the job", (await page.locator("#job-confirmation").textContent()) === "acked");
    check("the printer received the message and the fields", received.includes("SEL CASE-LABEL") && received.includes("DATA A17;0123"), JSON.stringify(received));

    // A message the printer does not know: refused, and said so.
    await page.fill("#job-message", "BAD-LABEL");
    await page.click("#job-run");
    await page.locator("#job-error").waitFor({ timeout: 15_000 });
    const refusal = await page.locator("#job-error").textContent();
    check("a refused job shows the printer's reason", refusal.includes("ERR 7"), refusal);

    await page.waitForFunction(() => document.querySelectorAll("#job-log tbody tr").length === 2, null, { timeout: 10_000 });
    const log = await page.locator("#job-log tbody").textContent();
    check("both jobs are in the job log, started by hand", log.includes("CASE-LABEL") && log.includes("BAD-LABEL") && log.includes("hand"), log);
    check("the job log shows the fields sent", log.includes("lot=A17"), log);
    await page.locator("#printer-jobs-coder-1").filter({ hasText: "1 / 1" }).waitFor({ timeout: 10_000 });
    check("the printer counts one good and one failed job", true);
    await screenshot(page, "printers");

    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/printers");
    await viewer.locator("#job-log tbody tr").first().waitFor({ timeout: 10_000 });
    check("a viewer sees the printers and the job log", (await viewer.locator("#printer-list tbody tr").count()) === 2);
    check("a viewer can neither ask a printer nor run a job", (await viewer.locator("#job-form, #printer-ask-coder-1").count()) === 0);

    await page.selectOption("#jobs-printer", "coder-2");
    await page.locator("#printer-jobs .empty").waitFor({ timeout: 10_000 });
    check("the job log filtered to the other printer is empty", true);
  },
  { config },
);
