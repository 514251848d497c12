// The debug panel: what passes through the selected nodes of the running
// flow, live.
import type { FlowDocument } from "../model";

export function DebugPanel(_props: { doc: FlowDocument; selected: string[] }) {
  return null;
}
