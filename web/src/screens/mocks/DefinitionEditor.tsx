// A service definition edited as JSON text: checked for JSON here, judged by
// the service on save, whose refusal (422) is shown as it says it.
import { useState } from "react";
import { api, seg } from "../../api/client";
import { useAction } from "../../ui/Action";
import { nameProblem, parseDefinition } from "./mocks";

export function DefinitionEditor({ name: fixedName, initial, onSaved, onClose }: { name?: string; initial: string; onSaved: () => void; onClose: () => void }) {
  const [name, setName] = useState(fixedName ?? "");
  const [text, setText] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const save = useAction("save the mock service");
  const submit = () => {
    const badName = nameProblem(name);
    if (badName) return setProblem(badName);
    const parsed = parseDefinition(text);
    if (!parsed.ok) return setProblem(parsed.message);
    setProblem(null);
    void save.perform(async () => {
      await api.put(`/api/mocks/${seg(name)}`, parsed.value);
      onSaved();
    });
  };
  return (
    <div className="mock-editor" id="mock-editor">
      <h3>{fixedName ? `Edit ${fixedName}` : "New mock service"}</h3>
      {!fixedName && (
        <label>
          Name <input id="mock-editor-name" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
      )}
      <textarea id="mock-editor-text" spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} />
      <div className="toolbar">
        <button type="button" id="mock-editor-save" disabled={save.busy} onClick={submit}>
          Save
        </button>
        <button type="button" className="secondary" onClick={onClose}>
          Close
        </button>
      </div>
      {(problem ?? save.error) && (
        <p className="error" role="alert" id="mock-editor-error">
          {problem ?? save.error}
        </p>
      )}
    </div>
  );
}
