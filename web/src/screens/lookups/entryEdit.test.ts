import { describe, expect, it } from "vitest";
import { cellText, editedValues, entriesQuery, formAfterRemove, formColumns } from "./entryEdit";

describe("editedValues", () => {
  const stored = { name: "North", count: 5, flag: true, extra: [1, 2] };
  it.each([
    ["nothing changed keeps every value and its type", { name: "North", count: "5", flag: "true" }, stored],
    ["a changed box becomes text", { name: "South", count: "6" }, { ...stored, name: "South", count: "6" }],
    ["an emptied box is an empty text", { name: "" }, { ...stored, name: "" }],
    ["an empty box for a missing column adds nothing", { park: "" }, stored],
    ["a filled box for a missing column adds it", { park: "P1" }, { ...stored, park: "P1" }],
  ])("%s", (_, texts, expected) => {
    expect(editedValues(stored, texts)).toEqual(expected);
  });
});

describe("cellText and formColumns", () => {
  it("shows text as it is and other values as JSON", () => {
    expect([cellText("a"), cellText(null), cellText(undefined), cellText(12.5), cellText({ a: 1 })]).toEqual(["a", "", "", "12.5", '{"a":1}']);
  });
  it("offers the table's columns first, then the entry's own", () => {
    expect(formColumns(["name", "park"], { zone: "z", name: "n" })).toEqual(["name", "park", "zone"]);
  });
});

describe("entriesQuery", () => {
  it("sends the search only when there is one, encoded", () => {
    expect(entriesQuery("", 0, 50)).toBe("?limit=50&offset=0");
    expect(entriesQuery("50%&x", 100, 50)).toBe("?q=50%25%26x&limit=50&offset=100");
  });
});

describe("formAfterRemove", () => {
  const entry = (key: string) => ({ key, values: {}, updated_at: "" });
  const other = entry("B");
  it.each([
    ["another entry's form stays open", other, other],
    ["a new entry's form stays open", "new" as const, "new" as const],
    ["the removed entry's own form closes", entry("A"), null],
    ["no form stays none", null, null],
  ])("%s", (_, editing, left) => expect(formAfterRemove(editing, "A")).toBe(left));
});
