// Correcting a dead letter's record: pick the record (at the failing node,
// or as the source delivered it), edit it as JSON, and save it once it
// reads as a JSON object. The parked original is never changed.
import { useState } from "react";
import { isTruncated, parseRecord, recordText } from "./record";
import type { DeadLetter } from "./types";

type Doc = "value" | "origin";

function startText(letter: DeadLetter, doc: Doc): string {
  const corrected = doc === "value" ? letter.edited_value : letter.edited_origin;
  const original = doc === "value" ? letter.value : letter.origin;
  const shown = corrected ?? original;
  // A record kept only in part cannot be edited from its marker.
  return shown === undefined || isTruncated(shown) ? "{}" : recordText(shown);
}

export function RecordEditor({ letter, busy, onSave }: { letter: DeadLetter; busy: boolean; onSave: (doc: Doc, value: Record<string, unknown>) => void }) {
  const docs: Doc[] = letter.value !== undefined || letter.origin === undefined ? ["value"] : [];
  if (letter.origin !== undefined) docs.push("origin");
  const [doc, setDoc] = useState<Doc>(docs[0]);
  const [text, setText] = useState(() => startText(letter, docs[0]));
  const parsed = parseRecord(text);
  const truncated = isTruncated(doc === "value" ? letter.value : letter.origin);
  return (
    <div className="record-editor" id="record-editor">
      <div className="toolbar">
        <h4>Correct the record</h4>
        {docs.length > 1 && (
          <select
            id="edit-document"
            value={doc}
            onChange={(e) => {
              const next = e.target.value as Doc;
              setDoc(next);
              setText(startText(letter, next));
            }}
          >
            <option value="value">the record at the failing node (used by a replay into the node)</option>
            <option value="origin">the record as the source delivered it (used by a replay through the source)</option>
          </select>
        )}
      </div>
      {truncated && <p className="muted">The stored record was too large to keep; write the whole corrected record.</p>}
      <textarea id="record-text" spellCheck={false} rows={Math.min(20, Math.max(6, text.split("\n").length + 1))} value={text} onChange={(e) => setText(e.target.value)} />
      <div className="toolbar">
        <button type="button" id="record-save" disabled={busy || !parsed.ok} onClick={() => parsed.ok && onSave(doc, parsed.value)}>
          Save correction
        </button>
        {!parsed.ok && (
          <span className="error" id="record-invalid">
            {parsed.message}
          </span>
        )}
      </div>
    </div>
  );
}
