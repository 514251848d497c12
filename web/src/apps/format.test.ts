import { describe, expect, it } from "vitest";
import { formatValue, readPath, rowKey, toneOf } from "./format";
import { toCsv } from "./csv";

describe("cell formats", () => {
  const now = Date.parse("2026-10-30T08:12:00Z");
  it.each([
    [2850000, "integer", undefined, "2,850,000"],
    ["12.345", "number", undefined, "12.35"],
    [0.125, "percent", undefined, "12.5 %"],
    [1500, "currency", "IDR", "IDR 1,500"],
    [2048, "bytes", undefined, "2 KiB"],
    [450, "duration", undefined, "450 ms"],
    [2500, "duration", undefined, "2.5 s"],
    [999, "duration", undefined, "999 ms"],
    [59_940, "duration", undefined, "59.9 s"],
    [59_960, "duration", undefined, "1 min 0 s"],
    [61_000, "duration", undefined, "1 min 1 s"],
    [119_600, "duration", undefined, "2 min 0 s"],
    [3_599_999, "duration", undefined, "60 min 0 s"],
    ["2026-10-30T08:12:44Z", "datetime", undefined, "2026-10-30 08:12:44"],
    ["2026-10-30T08:12:44Z", "date", undefined, "2026-10-30"],
    [1.7e18, "datetime", undefined, "1700000000000000000"],
    [-1e16, "date", undefined, "-10000000000000000"],
    [Infinity, "datetime", undefined, "Infinity"],
    ["2026-10-30T08:10:00Z", "relative", undefined, "2 min ago"],
    [true, "boolean", undefined, "yes"],
    [{ a: 1 }, "json", undefined, '{"a":1}'],
    ["not a number", "integer", undefined, "not a number"],
    [null, "integer", undefined, ""],
    [{ a: 1 }, undefined, undefined, '{"a":1}'],
  ])("%j as %s", (value, format, currency, expected) => expect(formatValue(value, format, currency, now)).toBe(expected));

  it("reads dotted paths and colours cells by their text", () => {
    expect(readPath({ a: { b: [1] } }, "a.b")).toEqual([1]);
    expect(readPath({ a: 1 }, "a.b")).toBeUndefined();
    expect(toneOf("late", { late: "error" })).toBe("error");
    expect(toneOf(3, { "3": "warn" })).toBe("warn");
    expect(toneOf("early", { early: "green" })).toBeNull();
  });
});

describe("rowKey", () => {
  // A decided request leaves the list: the others keep their keys, so what
  // was typed under a row stays with that row.
  it.each([
    ["the default id member", "_id", [{ _id: "A" }, { _id: "B" }, { _id: "C" }]],
    ["a named id member", "request.no", [{ request: { no: 7 } }, { request: { no: 8 } }, { request: { no: 9 } }]],
  ])("follows %s, not the place", (_, field, rows) => {
    const before = rows.map((r, i) => rowKey(r, field, i));
    const after = rows.slice(1).map((r, i) => rowKey(r, field, i));
    expect(after).toEqual(before.slice(1));
  });

  it("falls back to the place for a row without an id, apart from an id that reads the same", () => {
    expect(rowKey({ title: "x" }, "_id", 1)).not.toBe(rowKey({ _id: 1 }, "_id", 0));
    expect(rowKey({ _id: null }, "_id", 2)).toBe(rowKey({}, "_id", 2));
  });
});

describe("CSV export", () => {
  it("quotes what needs quoting and keeps the column order", () => {
    const rows = [{ title: 'Say "hi", then go', n: 1, nested: { x: 2 } }, { title: "two\nlines" }];
    expect(toCsv(rows, [{ field: "title", label: "Title" }, { field: "n" }, { field: "nested.x", label: "X" }])).toBe(
      'Title,n,X\n"Say ""hi"", then go",1,2\n"two\nlines",,\n',
    );
  });

  it.each([
    ["=1+2", "'=1+2"],
    ["+1x", "'+1x"],
    ["-x", "'-x"],
    ["@SUM(A1)", "'@SUM(A1)"],
    ["\tx", "'\tx"],
    ["=a,b", `"'=a,b"`],
    ['=HYPERLINK("http://x")', `"'=HYPERLINK(""http://x"")"`],
    // Numbers stay numbers; other text is as before.
    ["-5", "-5"],
    ["+1.5e3", "+1.5e3"],
    ["-inf", "-inf"],
    ['a"b', '"a""b"'],
    ["plain", "plain"],
  ])("exports %j as a cell a spreadsheet does not run: %s", (text, cell) => {
    expect(toCsv([{ v: text }], [{ field: "v" }])).toBe(`v\n${cell}\n`);
  });
});
