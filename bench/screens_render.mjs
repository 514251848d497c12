// Opening the packages screen with 100 installed packages and the
// promotions inbox with 1,000 rows in Chromium, against the dashboard's
// status screen in the same run. Prints milliseconds (median of the runs)
// and the ratio to the status screen.
//
//   node bench/screens_render.mjs <path to kelm-loom> [runs] [packages] [promotions]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launchBrowser, ROOT, signInWithToken, startService } from "../web/tests/harness.mjs";

const binary = process.argv[2] && resolve(process.argv[2]);
const runs = Number(process.argv[3] ?? 5);
const PACKAGES = Number(process.argv[4] ?? 100);
const PROMOTIONS = Number(process.argv[5] ?? 1000);
if (!binary) {
  console.error("usage: node bench/screens_render.mjs <kelm-loom> [runs] [packages] [promotions]");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "kelm-screens-bench-"));
const run = (args) => {
  const done = spawnSync(binary, args, { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`${args.join(" ")}: ${done.stderr}`);
  return done.stdout;
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Unsigned package files, allowed on the bench instance.
function packageFile(i) {
  const dir = join(work, `pkg-${i}`);
  mkdirSync(join(dir, "subflows"), { recursive: true });
  writeFileSync(join(dir, "manifest.json"), JSON.stringify({ name: `com.bench.p${i}`, version: "1.0.0", title: `Bench ${i}`, description: "Bench package", author: "Bench", license: "MIT", requires: "2.0.0" }));
  writeFileSync(join(dir, "subflows", "pass.json"), JSON.stringify({ title: "Pass", nodes: [{ id: "in", type: "subflow_in" }, { id: "out", type: "subflow_out" }], edges: [{ from: "in", to: "out" }] }));
  run(["package", "pack", dir, "-o", join(dir, "p.json")]);
  return JSON.parse(readFileSync(join(dir, "p.json"), "utf8"));
}

// The sending instance's key, made before the receiving one starts.
const keyFile = join(work, "dev.key");
const keygenConfig = join(work, "keygen.yaml");
writeFileSync(keygenConfig, `${readFileSync(join(ROOT, "examples/config.yaml"), "utf8").replace("data_dir: ./data", `data_dir: ${join(work, "data")}`)}\npromotion:\n  name: dev\n  key_file: ${keyFile}\n`);
const publicKey = /Public key: (\S+)/.exec(run(["promotion", "keygen", "--config", keygenConfig]))[1];

const flow = (n) => ({ flows: [{ id: "main", name: "Main" }], nodes: [{ id: "src", type: "source", flow: "main", match: "orders:web" }, { id: "keep", type: "sink", flow: "main", sink: "storage", label: `v${n}` }], edges: [{ id: "e1", from: "src", to: "keep" }] });

const target = await startService(binary, {
  flow: flow(0),
  config: `\npackages:\n  allow_unsigned: true\n  catalogue_url: ''\npromotion:\n  name: prod\n  trusted_sources:\n    - name: dev\n      public_key: ${publicKey}\n`,
});
let source;
const browser = await launchBrowser();
try {
  for (let i = 0; i < PACKAGES; i++) {
    const installed = await target.api("POST", "/api/packages/install", { bundle: packageFile(i) });
    if (installed.status !== 200) throw new Error(`install ${i}: ${installed.text}`);
  }
  source = await startService(binary, { flow: flow(0), config: `\npromotion:\n  name: dev\n  key_file: ${keyFile}\n  targets:\n    - name: prod\n      url: ${target.base}/\n      token: ${target.token}\n` });
  for (let i = 1; i <= PROMOTIONS; i++) {
    const deployed = await source.api("PUT", "/api/flow", { flow: flow(i), message: `bench ${i}` });
    if (deployed.status !== 200) throw new Error(`deploy ${i}: ${deployed.text}`);
    const sent = await source.api("POST", "/api/promotions/send", { target: "prod" });
    if (sent.status !== 200) throw new Error(`send ${i}: ${sent.text}`);
  }

  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await signInWithToken(page, target.base, target.token, "/");
  const screens = [
    ["status screen", "/", "#status h2"],
    [`packages, ${PACKAGES} installed`, "/packages", `#pkg-installed tbody tr:nth-child(${PACKAGES})`],
    [`promotions inbox, ${PROMOTIONS} rows`, "/promotions", `#promo-inbox-list tbody tr:nth-child(${Math.min(PROMOTIONS, 500)})`],
  ];
  const results = Object.fromEntries(screens.map(([name]) => [name, []]));
  for (let r = 0; r < runs; r++) {
    for (const [name, path, ready] of screens) {
      const started = performance.now();
      await page.goto(target.base + path);
      await page.locator(ready).first().waitFor({ timeout: 120_000 });
      results[name].push(performance.now() - started);
    }
  }
  const base = median(results["status screen"]);
  for (const [name] of screens) {
    const ms = median(results[name]);
    console.log(`${name.padEnd(32)} ${ms.toFixed(1).padStart(8)} ms   ${(ms / base).toFixed(2)} x status`);
  }
} finally {
  await browser.close();
  if (source) await source.stop();
  await target.stop();
  rmSync(work, { recursive: true, force: true });
}
