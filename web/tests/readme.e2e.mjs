// Every request the README shows, run as written against a service on the
// example flow: each answers as the README says. Requests with a
// placeholder in their path (`<id>`, `{family}`) and sockets are named in
// the README as patterns, not as requests to type, and are left out.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ROOT, run } from "./harness.mjs";

const readme = readFileSync(join(ROOT, "README.md"), "utf8");
const example = JSON.parse(readFileSync(join(ROOT, "examples/flow.json"), "utf8"));
const shown = [...new Set([...readme.matchAll(/`(GET|POST|PUT|DELETE) (\/api\/[^`\s]*)`/g)].map((m) => `${m[1]} ${m[2]}`))];
const runnable = shown.filter((r) => !/[<{]/.test(r) && !r.includes("/api/ws/"));

// The bodies the README gives for the requests that take one.
const BODIES = { "PUT /api/flow": { flow: example, message: "as the README shows" } };

await run(
  async ({ service, check }) => {
    check("the README shows requests to run", runnable.length >= 5, shown.join(", "));
    for (const request of runnable) {
      const [method, path] = request.split(" ");
      if (method !== "GET" && !(request in BODIES)) {
        check(`${request} has its body in the README`, false);
        continue;
      }
      const answer = await service.api(method, path, BODIES[request]);
      const error = answer.json && typeof answer.json === "object" && "error" in answer.json ? answer.json.error : null;
      check(`${request} answers`, answer.status < 300 && !error, `${answer.status} ${answer.text.slice(0, 200)}`);
    }

    // The history of one machine names only that machine, once the
    // heartbeat's first tick (at the start of a minute) is stored.
    for (;;) {
      const devices = await service.api("GET", "/api/history/devices");
      if ((devices.json?.devices ?? []).includes("lathe-2")) break;
      await new Promise((r) => setTimeout(r, 500));
    }
    const one = await service.api("GET", "/api/history?device_id=mill-1");
    const rows = one.json?.data ?? [];
    check("the history of mill-1 holds it and no other machine", rows.length > 0 && rows.every((r) => r.machine?.id === "mill-1"), one.text.slice(0, 200));
    // The bare document, without `flow` around it, is refused in words.
    const bare = await service.api("PUT", "/api/flow", example);
    check("a bare document is refused", bare.status === 422, `${bare.status} ${bare.text}`);
  },
  { flow: example },
);
