import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/client";
import { callData, type RuntimeReply } from "./runtime";

const reply = { app: { slug: "board" }, draft: false, rev: 1, user: { name: "ann", role: "viewer", email: null } } as unknown as RuntimeReply;
const page = { rows: [{ id: 1 }], total: 1, record: null, meta: null, page: 1, page_size: 50 };

// A data read answers a page, or fails with the service's reason, keeping
// the page shown before: a flow source still running is no empty page.
describe("callData", () => {
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    [202, { ok: false, result: "pending", error: "the flow is still running" }, "the flow is still running"],
    [422, { ok: false, result: "failed", error: "flow 'f' failed" }, "flow 'f' failed"],
    [200, page, null],
  ])("answered %i", async (status, body, refused) => {
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify(body), { status }));
    vi.stubGlobal("sessionStorage", { getItem: () => "t0ken" });
    const read = callData(reply, "orders", {});
    if (refused === null) {
      await expect(read).resolves.toEqual(page);
    } else {
      await expect(read).rejects.toBeInstanceOf(ApiError);
      await expect(read).rejects.toMatchObject({ status, message: refused });
    }
  });
});
