// The Sources screen sends an engineer here with a source whose records no
// flow node takes yet; this is the source node that would take them.
import { newId } from "./canvas/graph";
import { kindOf } from "./kinds";
import type { FlowDocument, Op } from "./model";

// The query parameter that names the source key ("inject:press-7").
export const ADD_SOURCE_PARAM = "add_source";

const GAP = 120;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A source node matching exactly that key, placed below the flow's lowest
// node so that it covers nothing, with the tab added when the draft has none.
export function sourceNodeOps(doc: FlowDocument, flowId: string, key: string, idFor = newId): { ops: Op[]; id: string } {
  const ops: Op[] = [];
  if (!doc.flows.some((f) => f.id === flowId)) ops.push({ t: "flow_add", flow: { id: flowId, name: "Main" } });
  const inTab = doc.nodes.filter((n) => (n.flow ?? doc.flows[0]?.id) === flowId);
  const x = inTab.length ? Math.min(...inTab.map((n) => num(n.x))) : 80;
  const y = inTab.length ? Math.max(...inTab.map((n) => num(n.y))) + GAP : 80;
  const id = idFor("source", (candidate) => doc.nodes.some((n) => n.id === candidate));
  const defaults = structuredClone(kindOf("source")?.defaults ?? {});
  ops.push({ t: "node_add", node: { id, type: "source", flow: flowId, ...defaults, match: key, label: key, x, y } });
  return { ops, id };
}

// Whether a node of the draft already takes exactly these records.
export function alreadyTaken(doc: FlowDocument, key: string): boolean {
  return doc.nodes.some((n) => n.type === "source" && n.disabled !== true && n.match === key);
}
