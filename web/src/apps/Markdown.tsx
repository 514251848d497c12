// Markdown drawn as React elements from the parsed tree: every piece of text
// is a text node, so HTML in the source shows as the characters it is.
import type { ReactNode } from "react";
import { parseMarkdown, type Inline } from "./markdown";
import { SafeLink } from "./SafeLink";

function inline(nodes: Inline[]): ReactNode[] {
  return nodes.map((node, i) => {
    switch (node.kind) {
      case "text":
        return node.text;
      case "code":
        return <code key={i}>{node.text}</code>;
      case "strong":
        return <strong key={i}>{inline(node.children)}</strong>;
      case "em":
        return <em key={i}>{inline(node.children)}</em>;
      case "link":
        return (
          <SafeLink key={i} href={node.href}>
            {inline(node.children)}
          </SafeLink>
        );
    }
  });
}

export function Markdown({ source, id }: { source: string; id?: string }) {
  return (
    <div className="app-markdown" id={id}>
      {parseMarkdown(source).map((block, i) => {
        switch (block.kind) {
          case "heading": {
            const Tag = `h${Math.min(block.level + 1, 6)}` as "h2";
            return <Tag key={i}>{inline(block.children)}</Tag>;
          }
          case "paragraph":
            return <p key={i}>{inline(block.children)}</p>;
          case "code":
            return (
              <pre key={i}>
                <code>{block.text}</code>
              </pre>
            );
          case "list": {
            const items = block.items.map((item, j) => <li key={j}>{inline(item)}</li>);
            return block.ordered ? <ol key={i}>{items}</ol> : <ul key={i}>{items}</ul>;
          }
        }
      })}
    </div>
  );
}
