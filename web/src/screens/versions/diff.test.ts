import { describe, expect, it } from "vitest";
import { changeLines, edgeText, layoutNote, sameJson, showValue, summaryText } from "./diff";

describe("changeLines", () => {
  it.each([
    {
      name: "a plain value",
      changes: [{ field: "url", from: "http://a", to: "http://b" }],
      lines: [{ path: "url", what: "changed", from: '"http://a"', to: '"http://b"' }],
    },
    {
      name: "a setting given for the first time",
      changes: [{ field: "max", from: null, to: 100 }],
      lines: [{ path: "max", what: "set", from: "not set", to: "100" }],
    },
    {
      name: "a setting taken away",
      changes: [{ field: "retry", from: { times: 3 }, to: null }],
      lines: [{ path: "retry", what: "cleared", from: '{"times":3}', to: "not set" }],
    },
    {
      name: "only the differing members of an object, in name order",
      changes: [
        {
          field: "headers",
          from: { Accept: "text/xml", Host: "x", Keep: 1 },
          to: { Accept: "application/json", Keep: 1, Token: "t" },
        },
      ],
      lines: [
        { path: "headers.Accept", what: "changed", from: '"text/xml"', to: '"application/json"' },
        { path: "headers.Host", what: "cleared", from: '"x"', to: "not set" },
        { path: "headers.Token", what: "set", from: "not set", to: '"t"' },
      ],
    },
    {
      name: "items of an equally long list",
      changes: [{ field: "registers", from: [{ a: 1, s: 1 }, { a: 2 }], to: [{ a: 1, s: 0.1 }, { a: 2 }] }],
      lines: [{ path: "registers[0].s", what: "changed", from: "1", to: "0.1" }],
    },
    {
      name: "a list that grew, whole",
      changes: [{ field: "tags", from: ["a"], to: ["a", "b"] }],
      lines: [{ path: "tags", what: "changed", from: '["a"]', to: '["a","b"]' }],
    },
    {
      name: "an object replaced by a text",
      changes: [{ field: "auth", from: { kind: "basic" }, to: "none" }],
      lines: [{ path: "auth", what: "changed", from: '{"kind":"basic"}', to: '"none"' }],
    },
    {
      name: "nothing for layout fields",
      changes: [
        { field: "x", from: 1, to: 2, cosmetic: true },
        { field: "label", from: "A", to: "B", cosmetic: false },
      ],
      lines: [{ path: "label", what: "changed", from: '"A"', to: '"B"' }],
    },
  ])("shows $name", ({ changes, lines }) => {
    expect(changeLines(changes)).toEqual(lines);
  });
});

describe("layoutNote", () => {
  it.each([
    [[{ field: "x", from: 1, to: 2, cosmetic: true }], "moved on the canvas"],
    [
      [
        { field: "y", from: 1, to: 2, cosmetic: true },
        { field: "width", from: 1, to: 2, cosmetic: true },
        { field: "color", from: "red", to: "blue", cosmetic: true },
      ],
      "moved on the canvas, resized, recoloured",
    ],
    [[{ field: "url", from: "a", to: "b", cosmetic: false }], ""],
  ])("%j → %s", (changes, note) => {
    expect(layoutNote(changes)).toBe(note);
  });
});

describe("summaryText", () => {
  it("names every count that is not zero, singular and plural", () => {
    expect(summaryText({ nodes_added: 1, nodes_removed: 0, nodes_changed: 2, edges_added: 3 }, false, 1)).toBe(
      "1 node added, 2 nodes changed, 3 connections added, 1 document setting changed.",
    );
  });
  it("says when the versions are the same", () => {
    expect(summaryText({ nodes_added: 0 }, true)).toBe("The two versions are the same.");
  });
});

describe("values", () => {
  it("cuts long values and marks the cut", () => {
    const shown = showValue("x".repeat(300), 20);
    expect(shown).toHaveLength(20);
    expect(shown.endsWith("…")).toBe(true);
  });
  it.each([
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }, true],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [[1, 2], [2, 1], false],
    [{ a: null }, { a: 0 }, false],
  ])("sameJson(%j, %j) is %s", (a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
  });
  it.each([
    [{ from: "a", to: "b" }, "a → b"],
    [{ from: "a", to: "b", from_port: "out" }, "a → b"],
    [{ from: "check", to: "alarm", from_port: "fail" }, "check (fail) → alarm"],
  ])("edgeText(%j) is %s", (edge, text) => {
    expect(edgeText(edge)).toBe(text);
  });
});
