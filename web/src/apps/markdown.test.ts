import { describe, expect, it } from "vitest";
import { parseInline, parseMarkdown } from "./markdown";

describe("markdown", () => {
  it("reads headings, paragraphs, lists and code blocks", () => {
    expect(parseMarkdown("## Team hub\nTasks of the team\nat a glance.\n\n- one\n- *two*\n1. first\n```\n<b>x</b>\n```")).toEqual([
      { kind: "heading", level: 2, children: [{ kind: "text", text: "Team hub" }] },
      { kind: "paragraph", children: [{ kind: "text", text: "Tasks of the team at a glance." }] },
      { kind: "list", ordered: false, items: [[{ kind: "text", text: "one" }], [{ kind: "em", children: [{ kind: "text", text: "two" }] }]] },
      { kind: "list", ordered: true, items: [[{ kind: "text", text: "first" }]] },
      { kind: "code", text: "<b>x</b>" },
    ]);
  });

  it("keeps HTML as text", () => {
    expect(parseMarkdown("<script>alert(1)</script>")).toEqual([{ kind: "paragraph", children: [{ kind: "text", text: "<script>alert(1)</script>" }] }]);
  });

  it.each([
    ["**bold** and `code`", [{ kind: "strong", children: [{ kind: "text", text: "bold" }] }, { kind: "text", text: " and " }, { kind: "code", text: "code" }]],
    ["[guide](https://x.org/a)", [{ kind: "link", href: "https://x.org/a", children: [{ kind: "text", text: "guide" }] }]],
    ["[bad](javascript:alert(1)) end", [{ kind: "link", href: "javascript:alert(1)", children: [{ kind: "text", text: "bad" }] }, { kind: "text", text: " end" }]],
    ["[open](/x", [{ kind: "text", text: "[open](/x" }]],
    ["a * b", [{ kind: "text", text: "a * b" }]],
    ["\\*not em\\*", [{ kind: "text", text: "*not em*" }]],
    ["price_list_2", [{ kind: "text", text: "price" }, { kind: "em", children: [{ kind: "text", text: "list" }] }, { kind: "text", text: "2" }]],
  ])("inline %s", (text, expected) => expect(parseInline(text)).toEqual(expected));
  // Each "[" once looked for its "](" and ")" to the end of the text again:
  // a few hundred kilobytes of brackets froze the page for seconds. The
  // "](" is now found once for all the brackets before it, and an address
  // is read for at most 2048 characters.
  it.each([
    ["empty links never closed", "[](".repeat(20000)],
    ["links never closed", "[a](".repeat(20000)],
    ["brackets before one link mark", "[".repeat(50000) + "]("],
    ["an address longer than 2048 characters", "[a](" + "x".repeat(2048) + ")"],
  ])("reads %s as text", (_, text) => {
    expect(parseInline(text).map((node) => (node.kind === "text" ? node.text : "")).join("")).toBe(text);
  });

  it("reads an address of 2047 characters as a link", () => {
    const href = "x".repeat(2047);
    expect(parseInline("[a](" + href + ")")).toEqual([{ kind: "link", href, children: [{ kind: "text", text: "a" }] }]);
  });

  it("still reads a link whose address has balanced brackets", () => {
    expect(parseInline("see [docs](https://x.test/a_(b)) now")).toEqual([
      { kind: "text", text: "see " },
      { kind: "link", href: "https://x.test/a_(b)", children: [{ kind: "text", text: "docs" }] },
      { kind: "text", text: " now" },
    ]);
  });
});
