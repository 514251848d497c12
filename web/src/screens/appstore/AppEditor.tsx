// One app's draft as JSON text: checked as it is typed, saved with the
// revision it was read at (a save over someone else's offers to reload),
// previewed as a draft, and published, unpublished, reverted or deleted,
// each asked first.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, seg } from "../../api/client";
import { describeError } from "../../ui/errors";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { definitionId, parseDefinition, readRefusal, savePath } from "./editing";
import { FindingList } from "./FindingList";
import { locatePath } from "./findings";
import type { AppEntry, Finding, SaveReply, ValidateReply } from "./types";

const CHECK_AFTER_MS = 400;

type Ask = { title: string; body: string; label: string; run: () => Promise<void>; danger?: boolean };

export function AppEditor({ id, initialText, onChanged, onClosed }: { id: string | null; initialText?: string; onChanged: () => void; onClosed: () => void }) {
  const [entry, setEntry] = useState<AppEntry | null>(null);
  const [text, setText] = useState(initialText ?? "");
  const [findings, setFindings] = useState<{ errors: Finding[]; warnings: Finding[] }>({ errors: [], warnings: [] });
  const [problem, setProblem] = useState<string | null>(null);
  const [note, setNote] = useState<{ text: string; failed: boolean } | null>(null);
  // A newer revision than the one read; `taken` is the id a new app's save
  // found in use by another app.
  const [stale, setStale] = useState<{ rev: number; taken: string | null } | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);
  const [purge, setPurge] = useState(false);
  // Read when the delete is confirmed, after the dialog's box was ticked.
  const purgeChosen = useRef(false);
  const [busy, setBusy] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);

  // A new app has its id once it is first saved.
  const savedId = useRef<string | null>(id);
  const load = useCallback(async () => {
    if (savedId.current === null) return;
    const read = await api.get<AppEntry>(`/api/apps/${seg(savedId.current)}`);
    setEntry(read);
    setText(JSON.stringify(read.draft, null, 2));
    setStale(null);
  }, []);

  useEffect(() => {
    load().catch((err) => setProblem(describeError(err, "read the app")));
  }, [load]);

  // The live check: the text as it stands, a moment after typing stops.
  useEffect(() => {
    const parsed = parseDefinition(text);
    if (!parsed.ok) {
      setProblem(parsed.message);
      return;
    }
    setProblem(null);
    let current = true;
    const timer = window.setTimeout(() => {
      api
        .post<ValidateReply>("/api/apps/validate", parsed.value)
        .then((r) => current && setFindings({ errors: r.errors, warnings: r.warnings }))
        .catch((err) => current && setProblem(describeError(err, "check the app")));
    }, CHECK_AFTER_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [text]);

  // The reload of a stale save; for a new app it opens the app holding the id.
  const reloadOver = async (taken: string | null) => {
    if (taken === null) return load();
    savedId.current = taken;
    try {
      await load();
    } catch (err) {
      savedId.current = null;
      throw err;
    }
  };

  const pick = (path: string) => {
    const span = locatePath(text, path);
    if (!span || !area.current) return;
    area.current.focus();
    area.current.setSelectionRange(span.start, span.end);
  };

  const step = async (run: () => Promise<void>, doing: string) => {
    setBusy(true);
    setNote(null);
    try {
      await run();
    } catch (err) {
      setNote({ text: describeError(err, doing), failed: true });
    } finally {
      setBusy(false);
    }
  };

  const save = () =>
    void step(async () => {
      const parsed = parseDefinition(text);
      if (!parsed.ok) throw new Error(parsed.message);
      const target = savedId.current ?? definitionId(parsed.value);
      if (!target) throw new Error("The app needs an id (a string member \"id\") before it can be saved.");
      try {
        const reply = await api.put<SaveReply>(savePath(target, entry ? entry.rev : null), parsed.value);
        savedId.current = reply.app.id;
        setEntry(reply.app);
        setFindings({ errors: [], warnings: reply.warnings ?? [] });
        setNote({ text: `Saved as revision ${reply.app.rev}.`, failed: false });
        onChanged();
      } catch (err) {
        const refusal = readRefusal(err);
        if (refusal.kind === "stale") return setStale({ rev: refusal.currentRev, taken: savedId.current === null ? target : null });
        if (refusal.kind === "invalid") {
          setFindings({ errors: refusal.errors, warnings: refusal.warnings });
          throw new Error(refusal.message);
        }
        throw refusal.error;
      }
    }, "save the app");

  const changeStep = (path: string, done: string) => async () => {
    const reply = await api.post<{ app: AppEntry }>(path);
    setEntry(reply.app);
    if (path.endsWith("/revert")) setText(JSON.stringify(reply.app.draft, null, 2));
    setNote({ text: done, failed: false });
    onChanged();
  };

  const confirmed = () => {
    const a = ask;
    setAsk(null);
    if (a) void step(a.run, a.label.toLowerCase());
  };

  const appId = entry?.id ?? id;
  return (
    <div className="app-editor" id="app-editor">
      <h3>{entry ? `${entry.id}: revision ${entry.rev}${entry.published_rev ? `, published revision ${entry.published_rev}` : ", not published"}` : "New app"}</h3>
      <textarea id="app-editor-text" ref={area} spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} />
      {problem && (
        <p className="error" id="app-editor-problem">
          {problem}
        </p>
      )}
      <FindingList errors={findings.errors} warnings={findings.warnings} onPick={pick} />
      {stale !== null && (
        <div className="app-stale" id="app-stale" role="alert">
          {stale.taken !== null
            ? `An app with the id ${stale.taken} already exists (revision ${stale.rev}). Reload to open it (your text here is dropped), or give this app another id.`
            : `Someone else saved revision ${stale.rev} of this app after you opened it. Reload it to see theirs (your changes here are dropped), or keep editing.`}{" "}
          <button
            type="button"
            id="app-stale-reload"
            onClick={() => void step(() => reloadOver(stale.taken), "reload the app")}
          >
            Reload
          </button>{" "}
          <button type="button" className="secondary" onClick={() => setStale(null)}>
            Keep editing
          </button>
        </div>
      )}
      <div className="toolbar">
        <button type="button" id="app-save" disabled={busy} onClick={save}>
          Save draft
        </button>
        {entry && (
          <>
            <a id="app-preview" href={`/apps/${seg(entry.slug)}?draft=true`}>
              Preview the draft
            </a>
            <button
              type="button"
              id="app-publish"
              disabled={busy}
              onClick={() => setAsk({ title: `Publish ${entry.id}?`, body: "Its users see the saved draft from now on.", label: "Publish", run: changeStep(`/api/apps/${seg(entry.id)}/publish`, "Published.") })}
            >
              Publish
            </button>
            {entry.published_rev > 0 && (
              <button
                type="button"
                className="secondary"
                id="app-unpublish"
                disabled={busy}
                onClick={() => setAsk({ title: `Unpublish ${entry.id}?`, body: "Its users can no longer open it; the draft stays.", label: "Unpublish", run: changeStep(`/api/apps/${seg(entry.id)}/unpublish`, "Unpublished.") })}
              >
                Unpublish
              </button>
            )}
            {entry.published_rev > 0 && (
              <button
                type="button"
                className="secondary"
                id="app-revert"
                disabled={busy}
                onClick={() => setAsk({ title: `Revert ${entry.id}?`, body: "The draft is replaced by the published copy; unpublished changes are lost.", label: "Revert", run: changeStep(`/api/apps/${seg(entry.id)}/revert`, "Reverted to the published copy.") })}
              >
                Revert
              </button>
            )}
            <button
              type="button"
              className="danger"
              id="app-delete"
              disabled={busy}
              onClick={() => {
                setPurge(false);
                purgeChosen.current = false;
                setAsk({
                  title: `Delete ${entry.id}?`,
                  body: "The app, its draft and its published copy are removed.",
                  label: "Delete",
                  danger: true,
                  run: async () => {
                    await api.del(`/api/apps/${seg(entry.id)}${purgeChosen.current ? "?purge=true" : ""}`);
                    onChanged();
                    onClosed();
                  },
                });
              }}
            >
              Delete
            </button>
          </>
        )}
        <button type="button" className="secondary" onClick={onClosed}>
          Close
        </button>
      </div>
      {note && (
        <p id="app-editor-note" className={note.failed ? "error" : "muted"}>
          {note.text}
        </p>
      )}
      {ask && (
        <ConfirmDialog title={ask.title} confirmLabel={ask.label} danger={ask.danger} onConfirm={confirmed} onCancel={() => setAsk(null)}>
          {ask.body}
          {ask.label === "Delete" && (
            <label>
              <input type="checkbox" id="app-delete-purge" checked={purge} onChange={(e) => {
                  setPurge(e.target.checked);
                  purgeChosen.current = e.target.checked;
                }} /> Also delete the records of {appId}&apos;s collections
            </label>
          )}
        </ConfirmDialog>
      )}
    </div>
  );
}
