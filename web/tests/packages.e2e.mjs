// The packages screen against the real service and a catalogue stand-in on
// loopback: a package file signed with a key the instance trusts is
// inspected (trust, contents, mode) and installed after a confirmation; its
// sub-flow shows in the designer's palette and drops as a sub-flow call of
// "pkg:…"; the catalogue offers a newer version, inspected and upgraded;
// an unknown signer's file shows the trust warning before the confirmation;
// the package is uninstalled, asked first; a viewer sees no installing
// controls and the service refuses a forced uninstall.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binaryArg, run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";
import { draftWhen, openDesigner } from "./designer-steps.mjs";

const NAME = "com.acme.pack";
const work = mkdtempSync(join(tmpdir(), "kelm-pkg-e2e-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

// The package command of the built program.
function pkg(...args) {
  const done = spawnSync(binaryArg(), ["package", ...args], { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`package ${args.join(" ")}: ${done.stderr}`);
  return done.stdout;
}

// A package file of `version`, signed with `key` as `keyId`; its text.
function makePackage(version, key, keyId) {
  const dir = join(work, `${keyId}-${version}`);
  mkdirSync(join(dir, "subflows"), { recursive: true });
  writeFileSync(join(dir, "manifest.json"), JSON.stringify({ name: NAME, version, title: "Acme pack", description: `Enrichment <b>${version}</b>`, author: "Acme", license: "MIT", requires: "2.0.0" }));
  writeFileSync(
    join(dir, "subflows", "enrich.json"),
    JSON.stringify({ title: "Enrich", description: "Adds things.", nodes: [{ id: "in", type: "subflow_in" }, { id: "out", type: "subflow_out" }], edges: [{ from: "in", to: "out" }] }),
  );
  const file = join(dir, "bundle.kelmpkg.json");
  pkg("pack", dir, "-o", file);
  pkg("sign", file, "--key", key, "--key-id", keyId);
  return { file, text: readFileSync(file, "utf8") };
}

const key = join(work, "acme.key");
pkg("keygen", "--out", key);
const publicKey = pkg("pubkey", "--key", key).trim();
const stranger = join(work, "stranger.key");
pkg("keygen", "--out", stranger);

const v100 = makePackage("1.0.0", key, "acme-1");
const v110 = makePackage("1.1.0", key, "acme-1");
const foreign = makePackage("1.0.0", stranger, "stranger-7");

// The catalogue stand-in: one package, its two versions, a key it makes up.
const files = { "/catalogue/files/1.0.0.json": v100.text, "/catalogue/files/1.1.0.json": v110.text };
const sha = (t) => createHash("sha256").update(t).digest("hex");
const catalogue = createServer((req, res) => {
  if (req.url === "/catalogue/api") {
    res.setHeader("content-type", "application/json");
    res.end(
      JSON.stringify({
        packages: [
          {
            name: NAME,
            title: "Acme pack",
            version: "1.1.0",
            publisher: "<img src=x onerror=window.injected=1>Acme",
            versions: ["1.0.0", "1.1.0"].map((v) => ({ version: v, sha256: sha(files[`/catalogue/files/${v}.json`]), download: `files/${v}.json` })),
          },
        ],
      }),
    );
    return;
  }
  if (files[req.url]) return res.end(files[req.url]);
  res.statusCode = 404;
  res.end();
});
await new Promise((r) => catalogue.listen(0, "127.0.0.1", r));
const catalogueUrl = `http://127.0.0.1:${catalogue.address().port}/catalogue/api`;

const config = `
packages:
  catalogue_url: '${catalogueUrl}'
  allow_unsigned: true
  trusted_publishers:
    - id: acme-1
      public_key: '${publicKey}'
`;

await run(
  async ({ service, browser, check }) => {
    const viewport = { width: 1280, height: 800 };
    const page = await (await browser.newContext({ viewport })).newPage();
    await signInWithToken(page, service.base, service.token, "/packages");
    await page.locator("#pkg-catalogue-list").waitFor({ timeout: 15_000 });
    const offered = await page.locator("#pkg-catalogue-list tbody").textContent();
    check("the catalogue lists the package and its other members as text", offered.includes(NAME) && offered.includes("publisher: <img src=x"), offered);
    check("catalogue text is never markup", (await page.locator("#pkg-catalogue-list img").count()) === 0 && !(await page.evaluate(() => window.injected)));

    // An unknown signer: the warning stands in the inspection and again
    // in the confirmation; cancelled, nothing is installed.
    await page.setInputFiles("#pkg-file", foreign.file);
    await page.locator("#pkg-inspection-trust", { hasText: "unknown signer" }).waitFor({ timeout: 15_000 });
    const warning = await page.locator("#pkg-inspection .pkg-warning").textContent();
    check("an unknown signer's file shows the trust warning", warning.includes("stranger-7") && warning.includes("NOT verified"), warning);
    await page.click("#pkg-inspection-go");
    const asked = await page.locator("#confirm-dialog").textContent();
    check("the confirmation repeats the trust warning", asked.includes("NOT verified"), asked);
    await page.click("#confirm-dialog-cancel");
    await page.click("#pkg-inspection >> text=Close");
    check("a cancelled install installs nothing", (await service.api("GET", "/api/packages")).json.packages.length === 0);

    // From a file: the inspection first, then the confirmation.
    await page.setInputFiles("#pkg-file", v100.file);
    await page.locator("#pkg-inspection").waitFor({ timeout: 15_000 });
    const trust = await page.locator("#pkg-inspection-trust").textContent();
    check("the inspection shows the trusted publisher", trust.includes("trusted publisher") && trust.includes("acme-1"), trust);
    check("the inspection shows the contents", (await page.locator("#pkg-inspection-contents").textContent()) === "1 sub-flow(s)");
    check("the inspection says it is not installed", (await page.locator("#pkg-inspection-mode").textContent()) === "not installed");
    check("a description with markup is text", (await page.locator("#pkg-inspection").textContent()).includes("<b>1.0.0</b>"));
    check("nothing is installed by the inspection", (await service.api("GET", "/api/packages")).json.packages.length === 0);
    await page.click("#pkg-inspection-go");
    await page.locator("#confirm-dialog").waitFor();
    await page.click("#confirm-dialog-ok");
    await page.locator("#pkg-message", { hasText: `Installed ${NAME} 1.0.0.` }).waitFor({ timeout: 15_000 });
    check("the package is listed as active", (await page.locator(`#pkg-state-${NAME.replaceAll(".", "\\.")}`).textContent()) === "active");
    check("its sub-flow is offered to the palette", (await page.locator("#pkg-palette").textContent()).includes(`pkg:${NAME}/enrich`));
    await page.locator("#pkg-catalogue-list tbody", { hasText: "1.0.0 (update available)" }).waitFor({ timeout: 10_000 });
    check("the catalogue says an update is available", true);
    await screenshot(page, "packages");

    // The designer's palette: the sub-flow drops as a call of "pkg:…".
    const designer = await (await browser.newContext({ viewport })).newPage();
    await signInWithToken(designer, service.base, service.token, "/");
    await openDesigner(designer, service.base);
    const entry = "palette-pkg-pkg-com-acme-pack-enrich";
    await designer.locator(`#${entry}`).waitFor({ timeout: 10_000 });
    await designer.dragAndDrop(`#${entry}`, "#canvas", { targetPosition: { x: 300, y: 200 } });
    const draft = await draftWhen(service, (d) => JSON.stringify(d).includes(`pkg:${NAME}/enrich`));
    check("the dropped node calls the package's sub-flow", JSON.stringify(draft).includes(`"calls":"pkg:${NAME}/enrich"`), JSON.stringify(draft));
    await screenshot(designer, "packages-palette");
    await designer.close();

    // Upgrade from the catalogue, inspected first.
    await page.click(`#pkg-catalogue-${NAME.replaceAll(".", "\\.")}`);
    await page.locator("#pkg-inspection-go", { hasText: "from 1.0.0 to 1.1.0" }).waitFor({ timeout: 15_000 });
    await page.click("#pkg-inspection-go");
    await page.click("#confirm-dialog-ok");
    await page.locator("#pkg-message", { hasText: `Upgraded ${NAME} 1.1.0.` }).waitFor({ timeout: 15_000 });
    check("the upgraded version is installed", (await service.api("GET", `/api/packages/${NAME}`)).json.version === "1.1.0");

    // A viewer: no installing controls; a forced uninstall refused.
    const viewer = await tokenWithRole(service, "viewer");
    const seen = await (await browser.newContext({ viewport })).newPage();
    await signInWithToken(seen, service.base, viewer, "/packages");
    await seen.locator("#pkg-installed").waitFor({ timeout: 15_000 });
    await seen.locator("#pkg-catalogue-list").waitFor({ timeout: 15_000 });
    check("a viewer sees no installing controls", (await seen.locator("#pkg-file, [id^=pkg-uninstall-], [id^=pkg-catalogue-com]").count()) === 0);
    const forced = await fetch(`${service.base}/api/packages/${NAME}`, { method: "DELETE", headers: { Authorization: `Bearer ${viewer}` } });
    check("the service refuses a viewer's uninstall", forced.status === 403, String(forced.status));

    // Uninstall, asked first.
    await page.click(`#pkg-uninstall-${NAME.replaceAll(".", "\\.")}`);
    await page.locator("#confirm-dialog").waitFor();
    await page.click("#confirm-dialog-ok");
    await page.locator("#pkg-message", { hasText: `Uninstalled ${NAME} 1.1.0.` }).waitFor({ timeout: 15_000 });
    check("nothing is installed after the uninstall", (await service.api("GET", "/api/packages")).json.packages.length === 0);
  },
  { config },
);
