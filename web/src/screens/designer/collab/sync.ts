// This editor's side of the shared draft: the draft as the room confirmed
// it, the edits of this editor that the room has not answered yet (shown on
// top at once), the room's sequence to resume from after a reconnect, and
// who else is in the room.
//
// Edits are sent in batches: every edit made within one short moment goes
// out in one message. The room answers each edit by sending it back to
// everyone in its order (the echo is the acknowledgement), by an "ack" when
// nothing was left to do, or by a refusal; until then the edit is pending
// and is sent again, under the same change id, after a reconnect, so an
// edit the room already applied is not applied twice.
import type { FlowDocument, Op } from "../model";
import { MAX_OPS_PER_MESSAGE, type Author, type ClientMessage, type Peer, type ReadOnlyReason, type ServerMessage } from "./messages";
import { Replica, type Outcome } from "./replica";

// What one message may hold, below the room's 4 MiB with room for its frame.
const MAX_MESSAGE_BYTES = 4 * 1024 * 1024 - 4096;
const utf8 = new TextEncoder();

export interface Notice {
  level: "info" | "error";
  text: string;
}

interface PendingEdit {
  cid: string;
  op: Op;
  sent: boolean;
}

export interface SyncOptions {
  send: (message: ClientMessage) => boolean; // false while not connected
  changed: () => void; // the view, the peers or the room's state changed
  notice?: (notice: Notice) => void;
  // Runs the batch flush soon; a test passes one that it runs by hand.
  schedule?: (flush: () => void) => void;
  cidPrefix?: string;
}

export class DraftSync {
  epoch: string | null = null;
  seq: number | null = null;
  baseVersion: number | null = null;
  clientId: number | null = null;
  readOnly: ReadOnlyReason | null = null;
  environment: string | null = null;
  authors: Author[] = [];
  private peers = new Map<number, Peer>();
  private peerList: Peer[] | null = null;
  joined = false; // a welcome arrived on the current connection

  private confirmed = new Replica();
  private pending: PendingEdit[] = [];
  private view: FlowDocument | null = null;
  private flushScheduled = false;
  private resyncing = false;
  private nextCid = 1;
  private readonly cidPrefix: string;

  constructor(private readonly options: SyncOptions) {
    this.cidPrefix = options.cidPrefix ?? Math.random().toString(36).slice(2, 10);
  }

  // The draft as this editor sees it: the room's draft with this editor's
  // unanswered edits on top.
  document(): FlowDocument {
    if (this.view === null) {
      const replica = this.confirmed.clone();
      for (const edit of this.pending) replica.apply(edit.op);
      this.view = replica.toDocument();
    }
    return this.view;
  }

  // What an edit would do to the draft as shown, without making it: the
  // editor asks first so that a refused connection is told at once.
  preview(op: Op): Outcome {
    const replica = this.confirmed.clone();
    for (const edit of this.pending) replica.apply(edit.op);
    return replica.apply(op);
  }

  // The other editors in the room, in the order they joined.
  others(): Peer[] {
    this.peerList ??= [...this.peers.values()].sort((a, b) => a.client - b.client);
    return this.peerList;
  }

  pendingCount(): number {
    return this.pending.length;
  }

  // The first message on every connection: where this editor left off.
  hello(): ClientMessage {
    this.joined = false;
    this.resyncing = false;
    if (this.epoch === null || this.seq === null) return { type: "hello" };
    return { type: "hello", epoch: this.epoch, seq: this.seq };
  }

  // The connection ended: everything unanswered goes out again after the
  // next welcome.
  disconnected(): void {
    this.joined = false;
    for (const edit of this.pending) edit.sent = false;
    this.peers.clear();
    this.peerList = null;
    this.options.changed();
  }

  edit(ops: Op[]): void {
    if (this.readOnly !== null || ops.length === 0) return;
    for (const op of ops) this.pending.push({ cid: `${this.cidPrefix}-${this.nextCid++}`, op, sent: false });
    this.touch();
    if (this.flushScheduled) return;
    this.flushScheduled = true;
    const run = () => {
      this.flushScheduled = false;
      this.flush();
    };
    (this.options.schedule ?? ((f) => setTimeout(f, 25)))(run);
  }

  // Sends every edit not sent yet, at most 500 to a message and never a
  // message the room would not read: it ends the session for one past
  // 4 MiB, and the same message sent again after the reconnect would end
  // it again, for good.
  flush(): void {
    if (!this.joined) return;
    let batch: typeof this.pending = [];
    let bytes = 0;
    const send = () => {
      if (batch.length === 0) return true;
      if (!this.options.send({ type: "ops", ops: batch.map((e) => ({ op: e.op, cid: e.cid })) })) return false;
      for (const e of batch) e.sent = true;
      batch = [];
      bytes = 0;
      return true;
    };
    for (const e of this.pending) {
      if (e.sent) continue;
      const size = utf8.encode(JSON.stringify({ op: e.op, cid: e.cid })).length + 1;
      if (batch.length >= MAX_OPS_PER_MESSAGE || (batch.length > 0 && bytes + size > MAX_MESSAGE_BYTES)) {
        if (!send()) return;
      }
      batch.push(e);
      bytes += size;
    }
    send();
  }

  receive(message: ServerMessage): void {
    switch (message.type) {
      case "welcome":
        return this.welcome(message);
      case "ops": {
        for (const entry of message.ops) {
          if (this.seq !== null && entry.seq <= this.seq) continue; // already applied
          if (this.seq === null || entry.seq !== this.seq + 1) {
            this.askForState();
            break;
          }
          this.confirmed.apply(entry.op);
          this.seq = entry.seq;
          if (entry.cid !== null) this.settle([entry.cid]);
        }
        return this.touch();
      }
      case "ack":
        this.settle(message.cids);
        return this.touch();
      case "refused":
        this.settle(message.cids);
        this.tell("error", `A change was not made: ${message.message}.`);
        return this.touch();
      case "error":
        if (message.code === "read_only") {
          this.readOnly = message.reason ?? "role";
          this.pending = [];
          this.tell("error", message.message);
        } else {
          this.tell("error", `The shared draft answered: ${message.message}.`);
        }
        return this.touch();
      case "state":
        // The whole draft, sent after a gap or when this editor fell behind:
        // the echoes of edits already sent may have been among the skipped
        // broadcasts, so they go out again. The room acks those it applied
        // and applies the rest.
        this.resyncing = false;
        this.replace(message);
        for (const edit of this.pending) edit.sent = false;
        return this.flush();
      case "reset":
        this.tell("info", message.reason === "discard" ? `${message.by} discarded the draft's changes.` : `The draft now follows the live flow (changed by ${message.by}).`);
        return this.replace(message);
      case "deployed":
        this.baseVersion = message.version;
        this.authors = message.authors;
        this.tell("info", `${message.actor} made version ${message.version} live.`);
        return this.options.changed();
      case "authors":
        this.authors = message.authors;
        return this.options.changed();
      case "joined":
        this.peers.set(message.peer.client, message.peer);
        return this.peersChanged();
      case "left":
        this.peers.delete(message.client);
        return this.peersChanged();
      case "presence": {
        const peer = this.peers.get(message.client);
        if (!peer) return;
        const { cursor, selection, editing, flow, view } = message;
        this.peers.set(message.client, { ...peer, cursor, selection, editing, flow, view });
        return this.peersChanged();
      }
      case "pong":
        return;
    }
  }

  private welcome(message: Extract<ServerMessage, { type: "welcome" }>): void {
    this.clientId = message.client;
    this.readOnly = message.readonly ? (message.reason ?? "role") : null;
    this.environment = message.environment;
    this.peers = new Map(message.peers.map((p) => [p.client, p]));
    this.peerList = null;
    this.authors = message.authors;
    this.baseVersion = message.base_version;
    if (message.mode === "delta" && message.epoch === this.epoch) {
      for (const entry of message.ops ?? []) {
        if (this.seq !== null && entry.seq <= this.seq) continue;
        this.confirmed.apply(entry.op);
        if (entry.cid !== null) this.settle([entry.cid]);
      }
    } else {
      this.confirmed = Replica.fromDocument(message.state);
    }
    this.epoch = message.epoch;
    this.seq = message.seq;
    this.joined = true;
    if (this.readOnly !== null && this.pending.length > 0) {
      this.pending = [];
      this.tell("error", "The draft is read-only now; changes not yet saved were dropped.");
    }
    this.touch();
    this.flush();
  }

  private replace(message: { epoch: string; seq: number; base_version: number; state: unknown; authors: Author[] }): void {
    this.confirmed = Replica.fromDocument(message.state);
    this.epoch = message.epoch;
    this.seq = message.seq;
    this.baseVersion = message.base_version;
    this.authors = message.authors;
    this.touch();
  }

  // A gap in the room's sequence: some change never reached this editor.
  private askForState(): void {
    if (this.resyncing) return;
    this.resyncing = this.options.send({ type: "resync" });
  }

  private settle(cids: (string | null)[]): void {
    const done = new Set(cids.filter((c): c is string => c !== null));
    if (done.size) this.pending = this.pending.filter((e) => !done.has(e.cid));
  }

  private peersChanged(): void {
    this.peerList = null;
    this.options.changed();
  }

  private touch(): void {
    this.view = null;
    this.options.changed();
  }

  private tell(level: Notice["level"], text: string): void {
    this.options.notice?.({ level, text });
  }
}
