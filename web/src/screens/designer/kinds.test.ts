// The palette must offer exactly the node kinds the service's flow checker
// accepts: a kind missing here cannot be drawn, a kind only here is refused
// at validation with "unknown node type".
import { describe, expect, it } from "vitest";
import checker from "../../../../apps/connector/src/engine/check/structure_phases.cpp?raw";
import { GROUPS, NODE_KINDS, kindOf, outputPorts } from "./kinds";

function checkerKinds(): string[] {
  const table = /kNodeKinds\s*=\s*\{([^}]*)\}/.exec(checker);
  if (!table) throw new Error("the checker's kind table was not found");
  return [...table[1].matchAll(/"([a-z_]+)"/g)].map((m) => m[1]);
}

describe("node kinds", () => {
  it("are the kinds the flow checker accepts, each once, in a palette group", () => {
    const types = NODE_KINDS.map((k) => k.type);
    expect(new Set(types).size).toBe(types.length);
    expect([...types].sort()).toEqual(checkerKinds().sort());
    for (const k of NODE_KINDS) expect(GROUPS).toContain(k.group);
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
