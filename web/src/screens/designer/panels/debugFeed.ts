// What the debug panel keeps of the flow telemetry socket (/api/ws/flow):
// the newest records seen at the watched nodes, newest first and bounded,
// the live counters of those nodes, and what the service could not send.

// A record seen at a node: what it received ("in"), passed on ("out"),
// dropped ("drop") or failed on ("error").
export interface DebugEvent {
  seq: number; // order of arrival, for telling rows apart
  ts: number;
  node_id: string;
  key: string;
  phase: string;
  payload: unknown;
  error?: string;
}

export interface NodeCounters {
  in: number;
  out: number;
  err: number;
  rate: number | null;
  last_ts: number | null;
  last_error: string | null;
}

export interface DebugFeed {
  events: DebugEvent[]; // newest first
  counters: Record<string, NodeCounters>; // by node id, from the last "stats"
  statsSeen: boolean;
  notSent: number; // samples the service left out (too many a second)
  heldWhilePaused: number;
  deployed: number | null; // the version deployed while watching
  received: number;
}

// Enough to follow a node by eye; older records fall off the end.
export const MAX_EVENTS = 200;

export const EMPTY_FEED: DebugFeed = { events: [], counters: {}, statsSeen: false, notSent: 0, heldWhilePaused: 0, deployed: null, received: 0 };

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The feed after one socket message. `watched` is the selection now: a
// sample sent before the service learnt of a new selection is left out.
export function feedMessage(feed: DebugFeed, message: unknown, watched: ReadonlySet<string>, paused: boolean): DebugFeed {
  if (!isObject(message)) return feed;
  switch (message.type) {
    case "event": {
      if (typeof message.node_id !== "string" || !watched.has(message.node_id)) return feed;
      if (paused) return { ...feed, heldWhilePaused: feed.heldWhilePaused + 1 };
      const event: DebugEvent = {
        seq: feed.received,
        ts: typeof message.ts === "number" ? message.ts : Date.now(),
        node_id: message.node_id,
        key: typeof message.key === "string" ? message.key : "",
        phase: typeof message.phase === "string" ? message.phase : "",
        payload: message.payload,
        ...(typeof message.error === "string" ? { error: message.error } : {}),
      };
      return { ...feed, events: [event, ...feed.events].slice(0, MAX_EVENTS), received: feed.received + 1 };
    }
    case "dropped":
      return typeof message.count === "number" ? { ...feed, notSent: feed.notSent + message.count } : feed;
    case "stats": {
      if (!isObject(message.nodes)) return feed;
      const counters: Record<string, NodeCounters> = {};
      for (const id of watched) {
        const n = message.nodes[id];
        if (!isObject(n)) continue;
        counters[id] = {
          in: Number(n.in ?? 0),
          out: Number(n.out ?? 0),
          err: Number(n.err ?? 0),
          rate: typeof n.rate === "number" ? n.rate : null,
          last_ts: typeof n.last_ts === "number" ? n.last_ts : null,
          last_error: typeof n.last_error === "string" ? n.last_error : null,
        };
      }
      return { ...feed, counters, statsSeen: true };
    }
    case "deployed":
      return typeof message.version === "number" ? { ...feed, deployed: message.version } : feed;
    default:
      return feed;
  }
}

// The subscription message for a selection: the node ids, or "off".
export function subscription(selected: readonly string[]): { debug: string[] | "off" } {
  return { debug: selected.length ? [...selected] : "off" };
}

// The words for a sample's phase.
export function phaseWords(phase: string): string {
  switch (phase) {
    case "in":
      return "received";
    case "out":
      return "passed on";
    case "drop":
      return "dropped";
    case "error":
      return "failed";
    default:
      return phase;
  }
}

// A payload cut by the service because its JSON text was too long.
export function isCut(payload: unknown): payload is { _truncated: true; preview: string } {
  return isObject(payload) && payload._truncated === true && typeof payload.preview === "string";
}
