import { describe, expect, it } from "vitest";
import { NODE_KINDS } from "../kinds";
import { matchKinds } from "./paletteSearch";

const types = (q: string) => matchKinds(NODE_KINDS, q).map((k) => k.type);

describe("matchKinds", () => {
  it("keeps every kind for an empty query", () => expect(types("  ")).toHaveLength(NODE_KINDS.length));
  it("finds a kind by its name in any case", () => expect(types("FILTER")).toContain("filter"));
  it("finds a kind by words of its help", () => expect(types("REST service")).toContain("http"));
  it("needs every word to match", () => expect(types("filter zzz-nothing")).toEqual([]));
});
