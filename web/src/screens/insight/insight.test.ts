import { describe, expect, it } from "vitest";
import { incidentsOf, percent, RANGES, sortedFlows, targetWords, testAlertWords } from "./insight";
import type { FlowSla } from "./types";

describe("targetWords", () => {
  it.each([
    [null, ""],
    [{ success_rate: 99.5 }, "99.5 % succeed"],
    // A fraction is a share of one.
    [{ success_rate: 0.995, latency_p95_ms: 800, window_minutes: 60 }, "99.5 % succeed, 95 % within 800 ms, over 60 min"],
    [{ latency_p95_ms: 250 }, "95 % within 250 ms"],
  ])("%j", (sla, words) => {
    expect(targetWords(sla)).toBe(words);
  });
});

it("offers each range the service's SLA view takes, up to 90 days", () => {
  expect([...RANGES]).toEqual(["1h", "6h", "24h", "7d", "30d", "90d"]);
});

it("percent keeps the digits that matter near 100", () => {
  expect(percent(100)).toBe("100.0 %");
  expect(percent(99.97)).toBe("99.97 %");
  expect(percent(87.25)).toBe("87.3 %");
});

describe("flows and incidents", () => {
  const flow = (key: string, name: string, state: FlowSla["state"]) => ({ key, name, state }) as FlowSla;
  it("puts flows with an open incident first", () => {
    const sorted = sortedFlows([flow("b", "Billing", "ok"), flow("o", "Orders", "breach"), flow("a", "Alarms", "idle")]);
    expect(sorted.map((f) => f.key)).toEqual(["o", "a", "b"]);
  });
  it("finds a flow's own incidents", () => {
    const open = [{ id: 1, flow: "o", name: "Orders", metric: "success_rate", detail: "", opened_at: 0 }, { id: 2, flow: "b", name: "Billing", metric: "latency", detail: "", opened_at: 0 }];
    expect(incidentsOf({ key: "o" }, open).map((i) => i.id)).toEqual([1]);
  });
});

describe("testAlertWords", () => {
  it.each([
    [{ ok: true, channels: [], results: [] }, "No alert channel is configured, so nothing was sent."],
    [{ ok: true, channels: [{ channel: "webhook", detail: "HTTP 200", ok: true }], results: [] }, "Test alert sent to webhook."],
    [
      { ok: false, channels: [{ channel: "webhook", detail: "HTTP 200", ok: true }, { channel: "email", detail: "connection refused", ok: false }], results: [] },
      "The test alert did not reach email (connection refused).",
    ],
  ])("%#", (reply, words) => {
    expect(testAlertWords(reply)).toBe(words);
  });
});
