// The messages of the collaboration socket (/api/ws/collab), both ways.
import type { Op } from "../model";

export interface Author {
  name: string;
  email?: string;
  ops: number;
  last_seq: number;
  last_ms: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface Presence {
  cursor: Point | null;
  selection: { nodes: string[]; edges: string[] } | null;
  editing: string | null;
  flow: string | null;
  view: { x: number; y: number; zoom: number } | null;
}

export interface Peer extends Presence {
  client: number;
  name: string;
  email: string | null;
  role: string;
  color: string;
  readonly: boolean;
  joined_ms: number;
}

export type ReadOnlyReason = "role" | "protected";

export interface AppliedOp {
  seq: number;
  cid: string | null;
  op: Op;
}

export type ServerMessage =
  | {
      type: "welcome";
      client: number;
      you: Peer;
      readonly: boolean;
      reason: ReadOnlyReason | null;
      environment: string | null;
      epoch: string;
      seq: number;
      base_version: number;
      authors: Author[];
      peers: Peer[];
      mode: "delta" | "full";
      ops?: AppliedOp[];
      state?: unknown;
    }
  | { type: "ops"; client: number; user: string; ops: AppliedOp[] }
  | { type: "ack"; cids: (string | null)[]; seq: number }
  | { type: "refused"; cids: (string | null)[]; code: string; message: string }
  | { type: "error"; code: string; message: string; reason?: ReadOnlyReason; cids?: (string | null)[] }
  | ({ type: "presence"; client: number } & Presence)
  | { type: "joined"; peer: Peer }
  | { type: "left"; client: number }
  | { type: "authors"; authors: Author[] }
  | {
      type: "deployed";
      version: number;
      actor: string;
      message: string | null;
      kind: string;
      co_authors: string[];
      via: "collab" | "external";
      at_ms: number;
      authors: Author[];
    }
  | { type: "reset"; by: string; reason: "discard" | "live"; epoch: string; seq: number; base_version: number; state: unknown; authors: Author[] }
  | { type: "state"; epoch: string; seq: number; base_version: number; state: unknown; authors: Author[] }
  | { type: "pong" };

export type ClientMessage =
  | { type: "hello"; epoch?: string; seq?: number }
  | { type: "ops"; ops: { op: Op; cid: string }[] }
  | ({ type: "presence" } & Partial<Presence>)
  | { type: "resync" }
  | { type: "ping" };

// The room takes at most this many edits in one message.
export const MAX_OPS_PER_MESSAGE = 500;
