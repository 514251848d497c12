import { describe, expect, it } from "vitest";
import { csvRecords, fileFindings, rowLines, withoutRows } from "./csvRows";

describe("csvRecords", () => {
  it.each([
    ["plain lines", "key,name\nA1,x\nA2,y\n", ["key,name", "A1,x", "A2,y"]],
    ["CRLF and no final line end", "key,name\r\nA1,x\r\nA2,y", ["key,name", "A1,x", "A2,y"]],
    ["blank lines are not records", "key,name\n\nA1,x\n\r\n\nA2,y\n", ["key,name", "A1,x", "A2,y"]],
    ["a quoted cell spanning lines is one record", 'key,name\nA1,"North\nEast"\nA2,y\n', ["key,name", 'A1,"North\nEast"', "A2,y"]],
    ["doubled quotes stay inside", 'key,name\nA1,"say ""hi""\nthere"\nA2,y', ["key,name", 'A1,"say ""hi""\nthere"', "A2,y"]],
    ["a byte order mark is not part of the header", "\uFEFFkey;name\nA1;x\n", ["key;name", "A1;x"]],
  ])("%s", (_, text, records) => {
    expect(csvRecords(text)).toEqual(records);
  });
});

describe("withoutRows", () => {
  it("drops the data rows the service named, counting records as it does", () => {
    // Line 3 is the record after the two-line cell, not the text line 3.
    const file = 'key,name\nA1,"North\nEast"\n\nBAD,"a"b\nA3,z\n';
    expect(withoutRows(file, new Set([3]))).toEqual({ text: 'key,name\nA1,"North\nEast"\nA3,z\n', kept: 2 });
  });

  it("keeps the header even when every row is dropped", () => {
    expect(withoutRows("key,name\nA1,x\n", new Set([2]))).toEqual({ text: "key,name\n", kept: 0 });
  });
});

describe("findings", () => {
  const findings = [
    { line: 0, message: "more than 100000 rows" },
    { line: 1, message: "column '' is empty" },
    { line: 4, message: "row has 3 fields, the header has 2" },
    { line: 4, message: "duplicate key 'A1' (first on row 2)" },
  ];
  it("tells row findings from findings about the whole file", () => {
    expect([...rowLines(findings)]).toEqual([4]);
    expect(fileFindings(findings).map((f) => f.line)).toEqual([0, 1]);
  });
});
