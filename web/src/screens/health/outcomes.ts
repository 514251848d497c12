// What became of the records the engine took in, in the operator's words.
// The engine's `drops` counts every failure, also those parked as dead
// letters or sent to an error output; only the rest is gone for good.
import type { EngineSummary } from "./types";

export interface RecordOutcomes {
  deadLettered: number;
  errorRouted: number;
  dropped: number;
}

export function recordOutcomes(engine: EngineSummary): RecordOutcomes {
  const deadLettered = engine.stats.dead_lettered ?? 0;
  const errorRouted = engine.stats.error_routed;
  return { deadLettered, errorRouted, dropped: Math.max(0, engine.drops - deadLettered - errorRouted) };
}

// A sink row's "Used by" text: the flow's sink nodes, or why none.
export function sinkUse(nodes: string[] | undefined): string {
  if (!nodes || nodes.length === 0) return "no node of the live flow";
  return nodes.join(", ");
}
