import { describe, expect, it } from "vitest";
import { flowFeeds, matchesKey, nodesFor } from "./flowFeeds";
import type { FlowDocument } from "../designer/model";

const DOC: FlowDocument = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "heartbeat", type: "source", match: "schedule:heartbeat", cron: "* * * * *" },
    { id: "presses", type: "source", match: "inject:*", label: "Presses", flow: "main" },
    { id: "off", type: "source", match: "*", disabled: true },
    { id: "stamp", type: "transform", label: "Stamp" },
    { id: "store", type: "sink" },
  ],
  edges: [
    { id: "a", from: "heartbeat", to: "stamp" },
    { id: "b", from: "presses", to: "store" },
    { id: "c", from: "presses", to: "stamp" },
  ],
};

describe("flowFeeds", () => {
  it("lists the enabled source nodes with what each feeds", () => {
    expect(flowFeeds(DOC)).toEqual([
      { nodeId: "heartbeat", name: "heartbeat", flow: "main", match: "schedule:heartbeat", cron: "* * * * *", feeds: ["Stamp"] },
      { nodeId: "presses", name: "Presses", flow: "main", match: "inject:*", cron: null, feeds: ["store", "Stamp"] },
    ]);
  });
  it("has nothing without a flow", () => expect(flowFeeds(null)).toEqual([]));
});

describe("matchesKey", () => {
  it.each([
    ["*", "inject:press-7", true],
    ["inject:*", "inject:press-7", true],
    ["inject:*", "modbus:press-7", false],
    ["inject:press-7", "inject:press-7", true],
    ["inject:press-7", "inject:press-70", false],
  ])("%s takes %s: %s", (match, key, want) => expect(matchesKey(match, key)).toBe(want));
  it("finds the nodes a source reaches", () => expect(nodesFor(flowFeeds(DOC), "inject:press-7").map((f) => f.nodeId)).toEqual(["presses"]));
});
