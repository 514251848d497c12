// The flow checker's findings (POST /api/flow/validate) and where each
// belongs on the canvas: on a node, on an edge, or on the flow as a whole.
import { api } from "../../../api/client";
import type { FlowDocument } from "../model";

export interface Finding {
  severity: string; // "error" blocks a deploy, "warning" does not
  message: string;
  node?: string;
  edge?: string;
  [key: string]: unknown;
}

export interface PlacedFindings {
  nodes: Map<string, Finding[]>;
  edges: Map<string, Finding[]>;
  general: Finding[];
}

// As the service writes a finding: `node_id` and `edge_id` only when known.
interface CheckerFinding {
  node_id?: string;
  edge_id?: string;
  message: string;
}

interface ValidateReply {
  errors?: CheckerFinding[];
  warnings?: CheckerFinding[];
}

// A node copied into a sub-flow call is named "<call>::<node>" (nested calls
// add more segments); its finding belongs to the last segment that is a node
// of the document, as the checker itself maps them back. Compile failures
// can still carry such names.
const JOINT = "::";

function nodeOf(id: string, nodeIds: Set<string>): string | undefined {
  if (nodeIds.has(id)) return id;
  if (!id.includes(JOINT)) return undefined;
  const segments = id.split(JOINT);
  for (let i = segments.length - 1; i >= 0; i--) if (nodeIds.has(segments[i])) return segments[i];
  return undefined;
}

function edgeOf(id: string, edgeIds: Set<string>): string | undefined {
  if (edgeIds.has(id)) return id;
  if (!id.includes(JOINT)) return undefined;
  const last = id.slice(id.lastIndexOf(JOINT) + JOINT.length);
  return edgeIds.has(last) ? last : undefined;
}

// A wire without an id cannot carry its finding, so the checker reports it
// on the flow, naming the node at fault in the message; these are the
// messages that do.
const NAMING_A_NODE = [
  /^source '(.+)' cannot have an input$/,
  /^sink '(.+)' is terminal and cannot have an output$/,
  /^`link_out` '(.+)' has no output wire/,
  /^`link_in` '(.+)' has no input wire/,
];

function namedNode(message: string, nodeIds: Set<string>): string | undefined {
  for (const pattern of NAMING_A_NODE) {
    const m = pattern.exec(message);
    if (m && nodeIds.has(m[1])) return m[1];
  }
  return undefined;
}

function add(map: Map<string, Finding[]>, key: string, finding: Finding) {
  const list = map.get(key);
  if (list) list.push(finding);
  else map.set(key, [finding]);
}

export function placeFindings(findings: Finding[], doc: FlowDocument): PlacedFindings {
  const nodeIds = new Set(doc.nodes.map((n) => n.id));
  const edgeIds = new Set(doc.edges.map((e) => e.id));
  const placed: PlacedFindings = { nodes: new Map(), edges: new Map(), general: [] };
  for (const finding of findings) {
    const edge = finding.edge !== undefined ? edgeOf(finding.edge, edgeIds) : undefined;
    if (edge !== undefined) {
      add(placed.edges, edge, finding);
      continue;
    }
    const node = finding.node !== undefined ? nodeOf(finding.node, nodeIds) : namedNode(finding.message, nodeIds);
    if (node !== undefined) add(placed.nodes, node, finding);
    else placed.general.push(finding);
  }
  return placed;
}

function asFindings(list: CheckerFinding[] | undefined, severity: string): Finding[] {
  return (list ?? []).map((f) => ({
    severity,
    message: f.message,
    ...(f.node_id !== undefined && f.node_id !== null ? { node: f.node_id } : {}),
    ...(f.edge_id !== undefined && f.edge_id !== null ? { edge: f.edge_id } : {}),
  }));
}

// The findings of a check's answer (or of a deploy the service refused):
// errors first (they block a deploy), then warnings.
export function replyFindings(reply: ValidateReply): Finding[] {
  return [...asFindings(reply.errors, "error"), ...asFindings(reply.warnings, "warning")];
}

// Checks the document as it is drawn, without deploying it. A deploy takes
// the live document's other members (`mocks` and the like) with the drawn
// flows, nodes and edges; so does the check, or it would find faults the
// deploy does not.
export async function validateFlow(doc: FlowDocument): Promise<Finding[]> {
  const live = await api.get<{ flow?: Record<string, unknown> }>("/api/flow").catch(() => null);
  const kept = Object.entries(live?.flow ?? {}).filter(([key]) => !["flows", "nodes", "edges"].includes(key));
  const reply = await api.post<ValidateReply>("/api/flow/validate", { flow: { ...Object.fromEntries(kept), ...doc } });
  return replyFindings(reply);
}
