// The import is all or nothing: a file with one bad row writes nothing. To
// load the good rows anyway the screen drops the rows the service named and
// sends the rest. Rows are counted as the service counts them: records, not
// text lines (a quoted cell may span lines; blank lines do not count), the
// header being line 1 and the first data record line 2.

// The file split into records, each kept as it was written.
export function csvRecords(text: string): string[] {
  const body = text.startsWith("\uFEFF") ? text.slice(1) : text;
  const records: string[] = [];
  let start = 0;
  let quoted = false;
  const end = (at: number) => {
    const record = body.slice(start, at);
    if (record !== "") records.push(record);
  };
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c === '"') quoted = !quoted;
    else if (!quoted && (c === "\n" || c === "\r")) {
      end(i);
      if (c === "\r" && body[i + 1] === "\n") i++;
      start = i + 1;
    }
  }
  end(body.length);
  return records;
}

// Line numbers of findings about single data rows; findings about the whole
// file (0) or the header and columns (1) cannot be worked around this way.
export function rowLines(findings: { line: number }[]): Set<number> {
  return new Set(findings.filter((f) => f.line >= 2).map((f) => f.line));
}

export function fileFindings(findings: { line: number; message: string }[]) {
  return findings.filter((f) => f.line < 2);
}

// The file without the given data rows, the header kept.
export function withoutRows(text: string, lines: Set<number>): { text: string; kept: number } {
  const records = csvRecords(text);
  const kept = records.filter((_, i) => i === 0 || !lines.has(i + 1));
  return { text: kept.map((r) => `${r}\n`).join(""), kept: kept.length - 1 };
}
