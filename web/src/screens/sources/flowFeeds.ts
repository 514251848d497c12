// Which source nodes of the live flow take records in, what each feeds,
// and which of them a source's records reach. A source's records carry the
// key "source:id"; a node's `match` takes "*", "source:*" or one key.
import type { FlowDocument, NodeEntity } from "../designer/model";

export interface FlowFeed {
  nodeId: string;
  name: string;
  flow: string;
  match: string;
  cron: string | null;
  feeds: string[];
}

const nameOf = (n: NodeEntity) => (typeof n.label === "string" && n.label.trim() ? n.label : n.id);

export function flowFeeds(doc: FlowDocument | null | undefined): FlowFeed[] {
  if (!doc) return [];
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  return doc.nodes
    .filter((n) => n.type === "source" && n.disabled !== true && typeof n.match === "string")
    .map((n) => ({
      nodeId: n.id,
      name: nameOf(n),
      flow: n.flow ?? doc.flows[0]?.id ?? "main",
      match: n.match as string,
      cron: typeof n.cron === "string" ? n.cron : null,
      feeds: doc.edges.filter((e) => e.from === n.id).map((e) => (byId.has(e.to) ? nameOf(byId.get(e.to)!) : e.to)),
    }));
}

export function matchesKey(match: string, key: string): boolean {
  if (match === "*") return true;
  if (match.endsWith(":*")) return key.startsWith(match.slice(0, -1));
  return match === key;
}

// The source nodes a source's records reach.
export function nodesFor(feeds: FlowFeed[], key: string): FlowFeed[] {
  return feeds.filter((f) => matchesKey(f.match, key));
}
