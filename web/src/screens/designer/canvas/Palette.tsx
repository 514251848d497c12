// The node kinds, by group, to drag onto the canvas, with a search box and
// one line of help per kind.
import { useState, type DragEvent } from "react";
import { Link } from "../../../app/router";
import { useApi } from "../../../ui/useApi";
import { NODE_KINDS } from "../kinds";
import { packageKinds, REF_DRAG_TYPE, type PackageSubflow } from "./packageKinds";
import { matchKinds } from "./paletteSearch";

// The drag carries the kind under this type, so a drop of anything else
// (a file, a text) adds nothing.
export const KIND_DRAG_TYPE = "application/x-kelm-node-kind";

export function Palette() {
  const [query, setQuery] = useState("");
  const shown = matchKinds(NODE_KINDS, query);
  const groups = [...new Set(shown.map((k) => k.group))];
  const installed = useApi<{ palette: PackageSubflow[] }>("/api/packages");
  const fromPackages = packageKinds(installed.data?.palette ?? [], query);
  const start = (event: DragEvent, type: string, ref = "") => {
    event.dataTransfer.setData(KIND_DRAG_TYPE, type);
    if (ref) event.dataTransfer.setData(REF_DRAG_TYPE, ref);
    event.dataTransfer.effectAllowed = "copy";
  };
  return (
    <aside id="palette" className="palette" aria-label="Node kinds">
      <input
        id="palette-search"
        type="search"
        placeholder="Search node kinds"
        aria-label="Search node kinds"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <p className="muted">
        Drag a kind onto the canvas. Shift-click or Shift-drag picks several nodes; Ctrl+C and Ctrl+V copy them, Ctrl+Z undoes.
      </p>
      <Link to="/flows/examples" id="palette-gallery">
        Insert an example flow…
      </Link>
      {groups.length === 0 && fromPackages.length === 0 && (
        <p className="muted" id="palette-none">
          No node kind matches “{query}”.
        </p>
      )}
      {groups.map((group) => (
        <section key={group}>
          <h4>{group}</h4>
          {shown
            .filter((k) => k.group === group)
            .map((kind) => (
              <div key={kind.type} id={`palette-${kind.type}`} className="palette-kind" draggable title={kind.hint} onDragStart={(e) => start(e, kind.type)}>
                {kind.label}
                <small className="palette-hint">{kind.hint}</small>
              </div>
            ))}
        </section>
      ))}
      {fromPackages.length > 0 && (
        <section id="palette-packages">
          <h4>Packages</h4>
          {fromPackages.map((k) => (
            <div key={k.ref} id={k.domId} className="palette-kind" draggable title={k.ref} onDragStart={(e) => start(e, "subflow", k.ref)}>
              {k.label}
              <small className="palette-hint">{k.hint}</small>
            </div>
          ))}
        </section>
      )}
    </aside>
  );
}
