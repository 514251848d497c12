// Where a finding's path (such as `pages[1].components[0].type`) stands in
// the JSON text being edited, so that a click on the finding selects it. The
// text is scanned as written, so the positions are those the editor shows;
// a path that goes further than the text leads to its deepest existing part.

export type Segment = string | number;

export function pathSegments(path: string): Segment[] {
  const segments: Segment[] = [];
  const re = /([^.[\]]+)|\[(\d+)\]/g;
  for (const m of path.matchAll(re)) segments.push(m[2] !== undefined ? Number(m[2]) : m[1]);
  return segments;
}

export interface Span {
  start: number;
  end: number;
}

// A small scanner over JSON text: skips values and reports where each sits.
class Scanner {
  pos = 0;
  constructor(readonly text: string) {}
  ws() {
    while (this.pos < this.text.length && /\s/.test(this.text[this.pos])) this.pos++;
  }
  string(): string {
    const start = this.pos;
    this.pos++;
    while (this.pos < this.text.length && this.text[this.pos] !== '"') this.pos += this.text[this.pos] === "\\" ? 2 : 1;
    this.pos++;
    return JSON.parse(this.text.slice(start, this.pos)) as string;
  }
  // Skips one value and returns its span.
  value(): Span {
    this.ws();
    const start = this.pos;
    const c = this.text[this.pos];
    if (c === '"') this.string();
    else if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      this.pos++;
      this.ws();
      while (this.pos < this.text.length && this.text[this.pos] !== close) {
        if (c === "{") {
          this.ws();
          this.string();
          this.ws();
          this.pos++; // the colon
        }
        this.value();
        this.ws();
        if (this.text[this.pos] === ",") this.pos++;
        this.ws();
      }
      this.pos++;
    } else {
      while (this.pos < this.text.length && !/[\s,\]}]/.test(this.text[this.pos])) this.pos++;
    }
    return { start, end: this.pos };
  }
  // Finds the member or element `seg` of the container at the current
  // position; leaves pos at the start of its value, or returns false.
  enter(seg: Segment): Span | null {
    this.ws();
    const c = this.text[this.pos];
    if (typeof seg === "string" && c === "{") {
      this.pos++;
      this.ws();
      while (this.pos < this.text.length && this.text[this.pos] === '"') {
        const keyStart = this.pos;
        const key = this.string();
        const keySpan = { start: keyStart, end: this.pos };
        this.ws();
        this.pos++;
        this.ws();
        if (key === seg) return keySpan;
        this.value();
        this.ws();
        if (this.text[this.pos] === ",") this.pos++;
        this.ws();
      }
      return null;
    }
    if (typeof seg === "number" && c === "[") {
      this.pos++;
      for (let i = 0; ; i++) {
        this.ws();
        if (this.pos >= this.text.length || this.text[this.pos] === "]") return null;
        if (i === seg) return { start: this.pos, end: this.pos };
        this.value();
        this.ws();
        if (this.text[this.pos] === ",") this.pos++;
      }
    }
    return null;
  }
}

// The span of the value at `path` (for a member: from its name to the end
// of its value), or of its deepest part found; null when the text is not
// JSON.
export function locatePath(text: string, path: string): Span | null {
  try {
    JSON.parse(text);
  } catch {
    return null;
  }
  const s = new Scanner(text);
  let found: Span = { start: 0, end: text.length };
  s.ws();
  found = { start: s.pos, end: text.trimEnd().length };
  for (const seg of pathSegments(path)) {
    const mark = s.pos;
    const at = s.enter(seg);
    if (!at) {
      s.pos = mark;
      break;
    }
    const value = s.value();
    found = { start: at.start, end: value.end };
    s.pos = value.start;
  }
  return found;
}
