import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, api, setCsrf } from "./client";

// A fetch stand-in that answers from a script and records what it was sent.
function serve(answers: Array<[number, unknown]>) {
  const sent: Array<{ method: string; path: string; csrf: string | undefined }> = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (path: string, init: { method: string; headers: Record<string, string> }) => {
      sent.push({ method: init.method, path, csrf: init.headers["X-Kelm-CSRF"] });
      const [status, body] = answers.shift() ?? [500, { error: "no answer scripted" }];
      return new Response(JSON.stringify(body), { status });
    }),
  );
  return sent;
}

describe("request", () => {
  beforeEach(() => {
    vi.stubGlobal("sessionStorage", { getItem: () => null, setItem: () => {}, removeItem: () => {} });
    setCsrf("old");
  });
  afterEach(() => vi.unstubAllGlobals());

  it("asks for the session's new CSRF value once and sends the change again", async () => {
    const sent = serve([
      [403, { error: "missing or invalid X-Kelm-CSRF header" }],
      [200, { csrf: "new" }],
      [200, { ok: true }],
    ]);
    await expect(api.put("/api/vars/X", { value: "1" })).resolves.toEqual({ ok: true });
    expect(sent).toEqual([
      { method: "PUT", path: "/api/vars/X", csrf: "old" },
      { method: "GET", path: "/api/auth/me", csrf: undefined },
      { method: "PUT", path: "/api/vars/X", csrf: "new" },
    ]);
  });

  it.each([
    ["the same value comes back", [[403, { error: "missing or invalid X-Kelm-CSRF header" }], [200, { csrf: "old" }]]],
    ["another refusal", [[403, { error: "editor role required" }]]],
  ])("keeps the refusal when %s", async (_, answers) => {
    const sent = serve(answers as Array<[number, unknown]>);
    await expect(api.post("/api/collab/deploy", {})).rejects.toBeInstanceOf(ApiError);
    expect(sent.filter((s) => s.method === "POST")).toHaveLength(1);
  });
});
