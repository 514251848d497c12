// The node kinds, by group, to drag onto the canvas.
import type { DragEvent } from "react";
import { NODE_KINDS } from "../kinds";

// The drag carries the kind under this type, so a drop of anything else
// (a file, a text) adds nothing.
export const KIND_DRAG_TYPE = "application/x-kelm-node-kind";

export function Palette() {
  const groups = [...new Set(NODE_KINDS.map((k) => k.group))];
  const start = (event: DragEvent, type: string) => {
    event.dataTransfer.setData(KIND_DRAG_TYPE, type);
    event.dataTransfer.effectAllowed = "copy";
  };
  return (
    <aside id="palette" className="palette" aria-label="Node kinds">
      <p className="muted">Drag a kind onto the canvas.</p>
      {groups.map((group) => (
        <section key={group}>
          <h4>{group}</h4>
          {NODE_KINDS.filter((k) => k.group === group).map((kind) => (
            <div key={kind.type} id={`palette-${kind.type}`} className="palette-kind" draggable onDragStart={(e) => start(e, kind.type)}>
              {kind.label}
            </div>
          ))}
        </section>
      ))}
    </aside>
  );
}
