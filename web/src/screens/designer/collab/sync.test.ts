import { describe, expect, it } from "vitest";
import type { Op } from "../model";
import type { AppliedOp, ClientMessage, ServerMessage } from "./messages";
import { DraftSync, type Notice } from "./sync";

const STATE = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [{ id: "a", type: "source", flow: "main" }],
  edges: [],
};

// A sync wired to a fake socket: what it sends is kept, and the batch
// flush runs when the test says so.
function harness() {
  const sent: ClientMessage[] = [];
  const notices: Notice[] = [];
  let connected = true;
  let flushes: (() => void)[] = [];
  const sync = new DraftSync({
    send: (m) => connected && (sent.push(m), true),
    changed: () => {},
    notice: (n) => notices.push(n),
    schedule: (f) => flushes.push(f),
    cidPrefix: "me",
  });
  return {
    sync,
    sent,
    notices,
    flush: () => {
      const run = flushes;
      flushes = [];
      run.forEach((f) => f());
    },
    drop: () => {
      connected = false;
      sync.disconnected();
    },
    reconnect: () => {
      connected = true;
      return sync.hello();
    },
    opsSent: () => sent.filter((m): m is Extract<ClientMessage, { type: "ops" }> => m.type === "ops"),
  };
}

function welcome(extra: Partial<Extract<ServerMessage, { type: "welcome" }>> = {}): ServerMessage {
  return {
    type: "welcome",
    client: 1,
    you: peer(1, "me"),
    readonly: false,
    reason: null,
    environment: null,
    epoch: "e1",
    seq: 10,
    base_version: 3,
    authors: [],
    peers: [],
    mode: "full",
    state: STATE,
    ...extra,
  };
}

function peer(client: number, name: string) {
  return { client, name, email: null, role: "editor", color: "#30a46c", readonly: false, joined_ms: 0, cursor: null, selection: null, editing: null, flow: null, view: null };
}

const add = (id: string): Op => ({ t: "node_add", node: { id, type: "map", flow: "main" } });
const applied = (seq: number, op: Op, cid: string | null = null): AppliedOp => ({ seq, cid, op });
const nodeIds = (sync: DraftSync) => sync.document().nodes.map((n) => n.id);

describe("sending edits in batches", () => {
  // The room ends the session for a message past 4 MiB; large edits go out
  // in several messages, each under it.
  it("keeps every message under the room's 4 MiB", () => {
    const h = harness();
    h.sync.receive(welcome());
    const big = (id: string): Op => ({ t: "node_add", node: { id, type: "map", flow: "main", note: "x".repeat(450 * 1024) } });
    h.sync.edit(Array.from({ length: 10 }, (_, i) => big(`n${i}`)));
    h.flush();
    const messages = h.opsSent();
    expect(messages.length).toBeGreaterThan(1);
    for (const m of messages) expect(new TextEncoder().encode(JSON.stringify(m)).length).toBeLessThan(4 * 1024 * 1024);
    expect(messages.flatMap((m) => m.ops.map((o) => (o.op as { node: { id: string } }).node.id))).toEqual(
      Array.from({ length: 10 }, (_, i) => `n${i}`),
    );
  });

  it("sends the edits of one moment in one message, shown at once", () => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.edit([add("b")]);
    h.sync.edit([add("c"), { t: "edge_add", edge: { id: "bc", from: "b", to: "c" } }]);
    expect(nodeIds(h.sync)).toEqual(["a", "b", "c"]);
    expect(h.opsSent()).toEqual([]);
    h.flush();
    expect(h.opsSent()).toHaveLength(1);
    expect(h.opsSent()[0].ops.map((e) => e.cid)).toEqual(["me-1", "me-2", "me-3"]);
  });

  it("splits more than 500 edits over several messages", () => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.edit(Array.from({ length: 1001 }, (_, i) => add(`n${i}`)));
    h.flush();
    expect(h.opsSent().map((m) => m.ops.length)).toEqual([500, 500, 1]);
  });

  it("holds edits until the room has welcomed this editor", () => {
    const h = harness();
    h.sync.edit([add("b")]);
    h.flush();
    expect(h.opsSent()).toEqual([]);
    h.sync.receive(welcome());
    expect(h.opsSent().flatMap((m) => m.ops.map((e) => e.cid))).toEqual(["me-1"]);
  });

  it("sends nothing from a read-only editor", () => {
    const h = harness();
    h.sync.receive(welcome({ readonly: true, reason: "protected", environment: "prod" }));
    h.sync.edit([add("b")]);
    h.flush();
    expect([h.opsSent(), nodeIds(h.sync), h.sync.readOnly]).toEqual([[], ["a"], "protected"]);
  });
});

describe("applying the room's answers", () => {
  it("applies other editors' edits in the room's order and settles its own by their echo", () => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.edit([add("mine")]);
    h.flush();
    h.sync.receive({ type: "ops", client: 2, user: "bob", ops: [applied(11, add("bob"))] });
    expect(nodeIds(h.sync)).toEqual(["a", "bob", "mine"]); // own unanswered edit on top
    h.sync.receive({ type: "ops", client: 1, user: "me", ops: [applied(12, add("mine"), "me-1")] });
    expect([h.sync.pendingCount(), h.sync.seq, nodeIds(h.sync)]).toEqual([0, 12, ["a", "bob", "mine"]]);
  });

  it.each([
    { name: "ack", reply: { type: "ack", cids: ["me-1"], seq: 10 } as ServerMessage, notices: 0 },
    { name: "refusal", reply: { type: "refused", cids: ["me-1"], code: "conflict", message: "the connection would make a cycle" } as ServerMessage, notices: 1 },
    { name: "read-only error", reply: { type: "error", code: "read_only", reason: "role", message: "your role cannot edit the shared draft (editor needed)", cids: ["me-1"] } as ServerMessage, notices: 1 },
  ])("drops an edit the room answered with a $name", ({ reply, notices }) => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.edit([add("b")]);
    h.flush();
    h.sync.receive(reply);
    expect([h.sync.pendingCount(), nodeIds(h.sync), h.notices.length]).toEqual([0, ["a"], notices]);
  });

  it("does not advance the sequence on an ack, which can overtake the echo", () => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.receive({ type: "ack", cids: [], seq: 14 });
    expect(h.reconnect()).toEqual({ type: "hello", epoch: "e1", seq: 10 });
  });

  it("asks for the whole draft once when a change is missing", () => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.receive({ type: "ops", client: 2, user: "bob", ops: [applied(12, add("late"))] });
    h.sync.receive({ type: "ops", client: 2, user: "bob", ops: [applied(13, add("later"))] });
    expect(h.sent.filter((m) => m.type === "resync")).toHaveLength(1);
    expect(nodeIds(h.sync)).toEqual(["a"]);
    h.sync.receive({ type: "state", epoch: "e1", seq: 13, base_version: 3, authors: [], state: { ...STATE, nodes: [...STATE.nodes, { id: "late", type: "map", flow: "main" }] } });
    expect([nodeIds(h.sync), h.sync.seq]).toEqual([["a", "late"], 13]);
  });

  it.each([
    { name: "after its own resync", gap: true },
    { name: "sent unasked to an editor that fell behind", gap: false },
  ])("settles its own edits whose echo the whole draft replaced, $name", ({ gap }) => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.edit([{ t: "node_set", id: "a", set: { x: 1 } }]);
    h.flush();
    // The echo of me-1 (seq 11) never came; bob's later change did.
    if (gap) h.sync.receive({ type: "ops", client: 2, user: "bob", ops: [applied(12, { t: "node_set", id: "a", set: { x: 2 } })] });
    const room = { ...STATE, nodes: [{ id: "a", type: "source", flow: "main", x: 2 }] };
    h.sync.receive({ type: "state", epoch: "e1", seq: 12, base_version: 3, authors: [], state: room });
    expect(h.opsSent().map((m) => m.ops.map((e) => e.cid))).toEqual([["me-1"], ["me-1"]]);
    h.sync.receive({ type: "ack", cids: ["me-1"], seq: 12 });
    expect([h.sync.document().nodes[0].x, h.sync.pendingCount()]).toEqual([2, 0]);
  });

  it.each([
    { name: "a reset", message: { type: "reset", by: "ann", reason: "discard", epoch: "e2", seq: 20, base_version: 4, authors: [], state: { ...STATE, nodes: [] } } as ServerMessage },
    { name: "a state", message: { type: "state", epoch: "e2", seq: 20, base_version: 4, authors: [], state: { ...STATE, nodes: [] } } as ServerMessage },
  ])("starts over from the draft carried by $name", ({ message }) => {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.receive(message);
    expect([nodeIds(h.sync), h.sync.epoch, h.sync.seq, h.sync.baseVersion]).toEqual([[], "e2", 20, 4]);
  });

  it("keeps the other editors and their presence", () => {
    const h = harness();
    h.sync.receive(welcome({ peers: [peer(2, "bob")] }));
    h.sync.receive({ type: "joined", peer: peer(3, "cy") });
    h.sync.receive({ type: "presence", client: 2, cursor: { x: 1, y: 2 }, selection: { nodes: ["a"], edges: [] }, editing: "a", flow: "main", view: null });
    h.sync.receive({ type: "left", client: 3 });
    expect(h.sync.others().map((p) => [p.name, p.selection?.nodes])).toEqual([["bob", ["a"]]]);
  });
});

describe("catching up after a reconnect", () => {
  // Bob added b and moved it; this editor added "mine"; then the socket dropped.
  function afterDrop() {
    const h = harness();
    h.sync.receive(welcome());
    h.sync.receive({ type: "ops", client: 2, user: "bob", ops: [applied(11, add("b")), applied(12, { t: "node_set", id: "b", set: { x: 7 } })] });
    h.sync.edit([add("mine")]);
    h.flush();
    h.drop();
    return h;
  }
  const xOfB = (sync: DraftSync) => sync.document().nodes.find((n) => n.id === "b")?.x;

  it("says where it left off", () => {
    const h = afterDrop();
    expect(h.reconnect()).toEqual({ type: "hello", epoch: "e1", seq: 12 });
    expect(h.sync.others()).toEqual([]);
  });

  it("applies the missed edits, skips those it had, and settles its own", () => {
    const h = afterDrop();
    h.reconnect();
    const missed = [applied(11, add("b")), applied(13, add("c")), applied(14, add("mine"), "me-1")];
    h.sync.receive(welcome({ mode: "delta", seq: 14, state: undefined, ops: missed }));
    expect([nodeIds(h.sync), xOfB(h.sync), h.sync.pendingCount()]).toEqual([["a", "b", "c", "mine"], 7, 0]);
    // A repeated broadcast changes nothing: re-adding b would lose its move.
    h.sync.receive({ type: "ops", client: 2, user: "bob", ops: [applied(11, add("b")), applied(15, add("d"))] });
    expect([nodeIds(h.sync), xOfB(h.sync), h.sync.seq]).toEqual([["a", "b", "c", "mine", "d"], 7, 15]);
  });

  it("sends unanswered edits again after the welcome", () => {
    const h = afterDrop();
    h.reconnect();
    h.sync.receive(welcome({ mode: "delta", seq: 12, state: undefined, ops: [] }));
    expect(h.opsSent().map((m) => m.ops.map((e) => e.cid))).toEqual([["me-1"], ["me-1"]]);
  });

  it("takes the whole draft when the room started a new epoch", () => {
    const h = afterDrop();
    h.reconnect();
    h.sync.receive(welcome({ epoch: "e2", seq: 2, state: { ...STATE, nodes: [{ id: "z", type: "sink", flow: "main" }] } }));
    expect([nodeIds(h.sync), h.sync.epoch]).toEqual([["z", "mine"], "e2"]);
  });
});
