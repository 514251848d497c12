// The built service for the test packages (the dashboard's end-to-end tests
// and the MCP client tests): a fresh data directory and port, the generated
// API token, and named tokens of lesser roles.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the built service on a copy of the example configuration with its
// own port and data directory. `config` is YAML appended to the copy;
// `connector` is YAML lines added to its `connector` section (indented two
// spaces); `flow` (an object) is written as the data directory's flow.json
// first; `port` fixes the port (for addresses that must be known before the
// start); `edit` rewrites the copied text (for keys of a section the copy
// already has).
// Resolves once it listens, with its address, the API token it generated,
// and stop().
export async function startService(binary, options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(binary, options);
    } catch (e) {
      // A free port can be taken by another test between its pick and the
      // service's bind: start again, from scratch, on a new one.
      if (e.portTaken && options.port == null && attempt < 5) continue;
      throw e;
    }
  }
}

async function startOnce(binary, { config = "", connector = "", flow = null, env: extraEnv = {}, port: fixedPort = null, edit = (t) => t } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "kelm-web-e2e-"));
  const port = fixedPort ?? (await freePort());
  let text = readFileSync(join(ROOT, "examples/config.yaml"), "utf8");
  for (const [from, to] of [
    ["health_check_port: 3000", `health_check_port: ${port}`],
    ["data_dir: ./data", `data_dir: ${join(dir, "data")}${connector ? `\n${connector.replace(/\n$/, "")}` : ""}`],
  ]) {
    if (!text.includes(from)) throw new Error(`examples/config.yaml no longer has "${from}"`);
    text = text.replace(from, to);
  }
  mkdirSync(join(dir, "data"), { recursive: true });
  if (flow) writeFileSync(join(dir, "data", "flow.json"), JSON.stringify(flow));
  const configPath = join(dir, "config.yaml");
  writeFileSync(configPath, edit(text) + config);

  const env = { ...process.env, NO_COLOR: "1", ...extraEnv };
  for (const name of ["KELM_LOG", "KELM_DATA_DIR", "KELM_BIND_ADDR", "KELM_API_TOKEN", "KELM_MASTER_KEY"]) {
    if (!(name in extraEnv)) delete env[name];
  }
  const child = spawn(binary, [configPath], { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  // Cleared once the service listens: a pending timer would keep the test
  // process alive for the whole minute after its last case.
  let startGuard;
  await new Promise((resolve, reject) => {
    const keep = (chunk) => {
      out += chunk;
      if (/HTTP server listening on/.test(out)) {
        clearTimeout(startGuard);
        resolve();
      }
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    child.on("error", reject);
    child.on("exit", (code) => {
      const failed = new Error(`kelm-loom exited with ${code}:\n${out}`);
      failed.portTaken = /cannot bind HTTP server[\s\S]*Address already in use/.test(out);
      if (failed.portTaken) rmSync(dir, { recursive: true, force: true });
      reject(failed);
    });
    startGuard = setTimeout(() => reject(new Error(`kelm-loom did not start:\n${out}`)), 60_000);
  });
  const token = readFileSync(join(dir, "data", "api_token"), "utf8").trim();
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    token,
    dir,
    output: () => out,
    // Calls the API with the service's token, outside the browser.
    api: async (method, path, body) => {
      const reply = await fetch(base + path, {
        method,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const textBody = await reply.text();
      let json = null;
      try {
        json = JSON.parse(textBody);
      } catch {}
      return { status: reply.status, json, text: textBody };
    },
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000).unref())]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A named API token of `role` ("viewer", "operator", ...) made with the
// service's admin token, for checking what a lesser role is shown.
export async function tokenWithRole(service, role) {
  const made = await service.api("POST", "/api/auth/tokens", { name: `e2e-${role}`, role });
  if (made.status !== 201) throw new Error(`could not make a ${role} token: ${made.status} ${made.text}`);
  return made.json.token;
}
