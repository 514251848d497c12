// A small markdown reader for text components: headings, paragraphs, lists,
// emphasis, inline code, code blocks and links. It builds a tree of plain
// nodes; nothing in it is ever HTML, so raw HTML in the source stays text.

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong" | "em"; children: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "link"; href: string; children: Inline[] };

export type Block =
  | { kind: "heading"; level: number; children: Inline[] }
  | { kind: "paragraph"; children: Inline[] }
  | { kind: "list"; ordered: boolean; items: Inline[][] }
  | { kind: "code"; text: string };

const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length) blocks.push({ kind: "paragraph", children: parseInline(paragraph.join(" ")) });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trimStart().startsWith("```")) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !lines[i].trimStart().startsWith("```"); i++) code.push(lines[i]);
      blocks.push({ kind: "code", text: code.join("\n") });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      blocks.push({ kind: "heading", level: heading[1].length, children: parseInline(heading[2]) });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      flush();
      const ordered = numbered !== null;
      const item = parseInline((bullet ?? numbered)![1]);
      const last = blocks[blocks.length - 1];
      if (last && last.kind === "list" && last.ordered === ordered) last.items.push(item);
      else blocks.push({ kind: "list", ordered, items: [item] });
      continue;
    }
    if (line.trim() === "") flush();
    else paragraph.push(line.trim());
  }
  flush();
  return blocks;
}

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let plain = "";
  const push = (node: Inline) => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
    out.push(node);
  };
  // The next "](" and the ")" closing its address, found once and kept
  // while the reader has not passed them: looked up afresh at every "[",
  // a long text of brackets would cost the square of its length.
  let close = -2;
  let end = -1;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\" && i + 1 < text.length) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (c === "`") {
      const end = text.indexOf("`", i + 1);
      if (end > i) {
        push({ kind: "code", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (c === "*" || c === "_") {
      const mark = text.startsWith(c + c, i) ? c + c : c;
      const end = text.indexOf(mark, i + mark.length);
      if (end > i + mark.length) {
        push({ kind: mark.length === 2 ? "strong" : "em", children: parseInline(text.slice(i + mark.length, end)) });
        i = end + mark.length;
        continue;
      }
    }
    if (c === "[") {
      if (close !== -1 && close < i) {
        close = text.indexOf("](", i);
        end = close < 0 ? -1 : closingParen(text, close + 2);
      }
      if (close > i && end > close) {
        push({ kind: "link", href: text.slice(close + 2, end).trim(), children: parseInline(text.slice(i + 1, close)) });
        i = end + 1;
        continue;
      }
    }
    plain += c;
    i += 1;
  }
  if (plain) out.push({ kind: "text", text: plain });
  return out;
}

// The longest link address read; a longer one stays text, so that each "]("
// costs at most this much to read.
const MAX_ADDRESS = 2048;

// The ")" that closes a link address, passing over balanced pairs inside it
// such as "f(1)"; -1 when there is none within MAX_ADDRESS characters.
function closingParen(text: string, from: number): number {
  let depth = 0;
  const last = Math.min(text.length, from + MAX_ADDRESS);
  for (let i = from; i < last; i++) {
    if (text[i] === "(") depth += 1;
    else if (text[i] === ")") {
      if (depth === 0) return i;
      depth -= 1;
    }
  }
  return -1;
}
