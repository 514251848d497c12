// The palette must offer exactly the node kinds the service's flow checker
// accepts: a kind missing here cannot be drawn, a kind only here is refused
// at validation with "unknown node type". Both come from the service's kind
// list, generated into kinds.generated.ts.
import { describe, expect, it } from "vitest";
import { GENERATED_NODE_KINDS } from "./kinds.generated";
import { GROUPS, NODE_KINDS, kindOf, outputPorts } from "./kinds";

describe("node kinds", () => {
  it("are the service's kinds, each once, in a palette group", () => {
    const types = NODE_KINDS.map((k) => k.type);
    expect(new Set(types).size).toBe(types.length);
    expect([...types].sort()).toEqual(GENERATED_NODE_KINDS.map((k) => k.type).sort());
    for (const k of GENERATED_NODE_KINDS) expect(GROUPS).toContain(k.group);
  });

  // The palette shows its groups in the order they first appear.
  it("are offered group by group, in the palette's group order", () => {
    const order = NODE_KINDS.map((k) => (GROUPS as readonly string[]).indexOf(k.group));
    expect(order).toEqual([...order].sort((a, b) => a - b));
  });

  it.each([
    // kind, settings, output ports
    ["filter", {}, ["out", "error"]],
    ["source", {}, ["out"]],
    ["sink", {}, ["error"]],
    ["link_out", {}, []],
    ["branch", {}, ["else", "error"]],
    ["branch", { branches: [{ port: "hot", when: "t > 80" }, { port: "cold", when: "t < 5" }] }, ["hot", "cold", "else", "error"]],
    // A rule may name "else" itself; a port named twice is one port.
    ["branch", { branches: [{ port: "else", when: "x" }, { port: "a", when: "y" }, { port: "a", when: "z" }] }, ["else", "a", "error"]],
    ["branch", { branches: "not a list" }, ["else", "error"]],
  ])("%s %j has the ports %j", (type, settings, ports) => {
    expect(outputPorts({ type, ...settings })).toEqual(ports);
  });

  it("start a new node with the settings its kind needs", () => {
    expect(kindOf("sink")?.defaults).toEqual({ sink: "hub" });
    expect(kindOf("source")?.defaults).toEqual({ match: "*" });
    expect(kindOf("map")?.defaults).toMatchObject({ max: 100 });
  });
});
