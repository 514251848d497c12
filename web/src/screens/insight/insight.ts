// The insight screen's figures in words: a flow's SLA state and target, the
// open incidents of a flow, and what a test alert reached.
import type { FlowSla, OpenIncident, SlaTarget, TestAlertReply } from "./types";

// Every range the service's SLA view takes, shortest first.
export const RANGES = ["1h", "6h", "24h", "7d", "30d", "90d"] as const;

export const STATE_WORDS: Record<string, string> = {
  ok: "meets its target",
  breach: "target missed (open incident)",
  idle: "too few requests to judge",
  no_target: "no target set",
};

// A share as a percentage; the service writes availability as 0 to 100.
export function percent(value: number): string {
  return `${value.toFixed(value >= 99.95 && value < 100 ? 2 : 1)} %`;
}

// A success rate target is a percentage above 0, or a fraction up to 1.
export function targetWords(sla: SlaTarget | null): string {
  if (!sla) return "";
  const parts: string[] = [];
  if (sla.success_rate !== undefined) parts.push(`${percent(sla.success_rate <= 1 ? sla.success_rate * 100 : sla.success_rate)} succeed`);
  if (sla.latency_p95_ms !== undefined) parts.push(`95 % within ${sla.latency_p95_ms} ms`);
  if (sla.window_minutes !== undefined) parts.push(`over ${sla.window_minutes} min`);
  return parts.join(", ");
}

export function incidentsOf(flow: Pick<FlowSla, "key">, open: OpenIncident[]): OpenIncident[] {
  return open.filter((i) => i.flow === flow.key);
}

// Flows with an open incident first, then by name.
export function sortedFlows(flows: FlowSla[]): FlowSla[] {
  return [...flows].sort((a, b) => Number(b.state === "breach") - Number(a.state === "breach") || a.name.localeCompare(b.name));
}

export function testAlertWords(reply: TestAlertReply): string {
  if (reply.channels.length === 0) return "No alert channel is configured, so nothing was sent.";
  const failed = reply.channels.filter((c) => !c.ok);
  if (failed.length === 0) return `Test alert sent to ${reply.channels.map((c) => c.channel).join(", ")}.`;
  return `The test alert did not reach ${failed.map((c) => `${c.channel} (${c.detail})`).join(", ")}.`;
}
