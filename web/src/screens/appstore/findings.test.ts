// A finding's path leads to the right place in the edited text.
import { describe, expect, it } from "vitest";
import { locatePath, pathSegments } from "./findings";

const TEXT = `{
  "id": "a",
  "pages": [
    { "id": "home", "components": [ { "type": "markdown" }, { "type": "tabel", "id": "t" } ] },
    { "id": "x\\"y", "title": [1, 2] }
  ],
  "theme": { "primary": "#123456" }
}`;

const at = (path: string) => {
  const span = locatePath(TEXT, path);
  return span && TEXT.slice(span.start, span.end);
};

describe("pathSegments", () => {
  it.each([
    ["pages[1].components[0].type", ["pages", 1, "components", 0, "type"]],
    ["id", ["id"]],
    ["", []],
    ["sources.orders", ["sources", "orders"]],
  ])("%j", (path, segments) => expect(pathSegments(path)).toEqual(segments));
});

describe("locatePath", () => {
  it.each([
    ["a top-level member", "id", '"id": "a"'],
    ["a member deep in arrays", "pages[0].components[1].type", '"type": "tabel"'],
    ["an element", "pages[1].title[1]", "2"],
    ["a member after an escaped quote", "pages[1].title", '"title": [1, 2]'],
    ["a nested object member", "theme.primary", '"primary": "#123456"'],
    ["a missing member: its deepest existing part", "pages[0].components[1].roles", '{ "type": "tabel", "id": "t" }'],
    ["an index past the end", "pages[5]", TEXT.slice(TEXT.indexOf('"pages"'), TEXT.indexOf("],\n  \"theme\"") + 1)],
  ])("%s", (_, path, expected) => expect(at(path)).toBe(expected));

  it("selects the whole text for the root", () => expect(at("")).toBe(TEXT));
  it("gives nothing for text that is not JSON", () => expect(locatePath("{", "id")).toBeNull());
});
