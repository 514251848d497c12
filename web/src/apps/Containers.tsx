// The containers: a section (optionally collapsible, with its own layout),
// columns side by side, tabs, and the filters that write page parameters.
import { useState } from "react";
import { asText, fillText, shown } from "./evaluate";
import { readPath } from "./format";
import { ComponentList } from "./Component";
import { useRuntime, useSource, useTemplateContext, type Def } from "./runtime";

export function SectionComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const [open, setOpen] = useState(true);
  const title = typeof c.title === "string" ? fillText(c.title, ctx) : "";
  return (
    <section className={`app-section variant-${String(c.variant ?? "plain")} ${c.tone ? `tone-${String(c.tone)}` : ""}`}>
      {(title || c.collapsible === true) && (
        <header>
          {title && <h3>{title}</h3>}
          {c.collapsible === true && (
            <button type="button" className="ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
              {open ? "Hide" : "Show"}
            </button>
          )}
        </header>
      )}
      {typeof c.subtitle === "string" && <p className="muted">{fillText(c.subtitle, ctx)}</p>}
      {open && <ComponentList components={c.components} layout={c.layout} />}
    </section>
  );
}

export function ColumnsComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const columns = (Array.isArray(c.columns) ? c.columns : []).filter((col): col is Def => col !== null && typeof col === "object");
  return (
    <div className={`app-columns gap-${String(c.gap ?? "md")}`}>
      {columns.map((col, i) =>
        shown(col.visible_when, ctx) ? (
          <div key={String(col.id ?? i)} className="app-column" id={`col-${String(col.id ?? i)}`} style={{ flexGrow: typeof col.span === "number" ? col.span : 1 }}>
            {typeof col.title === "string" && <h4>{fillText(col.title, ctx)}</h4>}
            <ComponentList components={col.components} />
          </div>
        ) : null,
      )}
    </div>
  );
}

// Tabs whose every component was trimmed for the caller's role, or whose
// condition is false, are not offered.
export function TabsComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const tabs = (Array.isArray(c.tabs) ? c.tabs : []).filter(
    (t): t is Def => t !== null && typeof t === "object" && Array.isArray(t.components) && t.components.length > 0 && shown(t.visible_when, ctx),
  );
  const [active, setActive] = useState<string | null>(null);
  const current = tabs.find((t) => t.id === active) ?? tabs[0];
  if (!current) return null;
  return (
    <div className="app-tabs">
      <div role="tablist" className="app-tablist">
        {tabs.map((t) => (
          <button key={String(t.id)} type="button" role="tab" id={`tab-${String(t.id)}`} aria-selected={t === current} className={t === current ? "active" : "ghost"} onClick={() => setActive(String(t.id))}>
            {fillText(t.title as string, ctx)}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        <ComponentList components={current.components} />
      </div>
    </div>
  );
}

function FilterOptions({ from }: { from: Def }) {
  const state = useSource(from.source as string, { page_size: 200 });
  return (
    <>
      {(state.data?.rows ?? []).map((row, i) => {
        const value = asText(readPath(row, String(from.value)));
        return (
          <option key={`${value}-${i}`} value={value}>
            {asText(readPath(row, String(from.label ?? from.value))) || value}
          </option>
        );
      })}
    </>
  );
}

function FilterField({ f, id }: { f: Def; id: string }) {
  const { params, setParams } = useRuntime();
  const name = String(f.param);
  const current = asText(params[name] ?? f.default ?? "");
  const [text, setText] = useState(current);
  const set = (value: unknown) => setParams({ [name]: value });
  const label = String(f.label ?? name);
  switch (f.type) {
    case "select":
      return (
        <label>
          {label}{" "}
          <select id={id} value={current} onChange={(e) => set(e.target.value)}>
            <option value="">Any</option>
            {Array.isArray(f.options) &&
              (f.options as Def[]).map((o) => (
                <option key={String(o.value)} value={String(o.value)}>
                  {String(o.label ?? o.value)}
                </option>
              ))}
            {f.options_from !== null && typeof f.options_from === "object" && <FilterOptions from={f.options_from as Def} />}
          </select>
        </label>
      );
    case "boolean":
      return (
        <label>
          <input id={id} type="checkbox" checked={current === "true"} onChange={(e) => set(e.target.checked ? "true" : "")} /> {label}
        </label>
      );
    default:
      return (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            set(text);
          }}
        >
          <label>
            {label}{" "}
            <input id={id} type={f.type === "date" ? "date" : f.type === "number" ? "number" : "search"} placeholder={f.placeholder as string | undefined} value={text} onChange={(e) => setText(e.target.value)} onBlur={() => set(text)} />
          </label>
        </form>
      );
  }
}

export function FiltersComponent({ c }: { c: Def }) {
  const fields = (Array.isArray(c.fields) ? c.fields : []).filter((f): f is Def => f !== null && typeof f === "object");
  return (
    <div className="toolbar app-filters">
      {fields.map((f) => (
        <FilterField key={String(f.param)} f={f} id={`${String(c.id)}-${String(f.param)}`} />
      ))}
    </div>
  );
}
