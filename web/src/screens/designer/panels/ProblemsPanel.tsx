// The findings of the last validation, each leading to its node or edge.
import type { PlacedFindings } from "./findings";

export function ProblemsPanel(_props: { findings: PlacedFindings | null; onSelect: (target: { node?: string; edge?: string }) => void }) {
  return null;
}
