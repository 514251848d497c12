// One component of a page, placed on its container's grid and drawn by its
// type; its `visible_when` decides first whether it is drawn at all. What
// the browser hides is convenience: the server trims the view and checks
// every call.
import type { CSSProperties, ReactNode } from "react";
import { Contained } from "../ui/Contained";
import { Empty } from "../ui/States";
import { fillText, shown } from "./evaluate";
import { Markdown } from "./Markdown";
import { ButtonComponent, ButtonGroupComponent, ImageComponent, LinkComponent } from "./Controls";
import { TableComponent } from "./TableView";
import { ChartComponent } from "./ChartView";
import { FormComponent } from "./FormView";
import { ApprovalsComponent, DetailComponent, LineBoardComponent, LiveGridComponent, LiveTileComponent, PrinterBoardComponent, StatComponent } from "./DataViews";
import { ColumnsComponent, FiltersComponent, SectionComponent, TabsComponent } from "./Containers";
import { useTemplateContext, type Def } from "./runtime";

function TextComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  return <Markdown source={fillText(c.markdown as string, ctx)} id={`${c.id}-text`} />;
}

const VIEWS: Record<string, (props: { c: Def }) => ReactNode> = {
  text: TextComponent,
  stat: StatComponent,
  chart: ChartComponent,
  table: TableComponent,
  detail: DetailComponent,
  form: FormComponent,
  button: ButtonComponent,
  button_group: ButtonGroupComponent,
  link: LinkComponent,
  image: ImageComponent,
  approvals: ApprovalsComponent,
  live_grid: LiveGridComponent,
  live_tile: LiveTileComponent,
  printer_board: PrinterBoardComponent,
  line_board: LineBoardComponent,
  section: SectionComponent,
  columns: ColumnsComponent,
  tabs: TabsComponent,
  filters: FiltersComponent,
};

const int = (v: unknown) => (typeof v === "number" && Number.isInteger(v) ? v : undefined);

// The grid placement as CSS variables; the style sheet picks the desktop,
// tablet or phone span by the window's width.
function placement(c: Def, grid: boolean): CSSProperties | undefined {
  if (!grid) return undefined;
  const style: Record<string, string | number> = {};
  const [span, start, md, sm, rows] = [int(c.span), int(c.start), int(c.span_md), int(c.span_sm), int(c.row_span)];
  if (start !== undefined) style["--start"] = start;
  if (span !== undefined) style["--span"] = span;
  if (md !== undefined) style["--span-md"] = md;
  if (sm !== undefined) style["--span-sm"] = sm;
  if (rows !== undefined) style["--row-span"] = rows;
  return style as CSSProperties;
}

export function ComponentView({ c, grid }: { c: Def; grid: boolean }) {
  const ctx = useTemplateContext();
  if (!shown(c.visible_when, ctx)) return null;
  const View = VIEWS[String(c.type)];
  const title = typeof c.title === "string" && c.type !== "section" && c.type !== "form" ? fillText(c.title, ctx) : "";
  const classes = ["app-component", `app-${String(c.type)}`, grid && c.span !== undefined ? "spanned" : "", grid && c.start !== undefined ? "started" : "", grid && c.start !== undefined && c.span === undefined ? "to-end" : ""].join(" ");
  return (
    <div className={classes} id={`c-${String(c.id)}`} style={placement(c, grid)}>
      {title && <h3>{title}</h3>}
      {typeof c.subtitle === "string" && c.type !== "section" && <p className="muted">{fillText(c.subtitle, ctx)}</p>}
      {c.type === "form" && typeof c.title === "string" && <h3>{fillText(c.title, ctx)}</h3>}
      <Contained>{View ? <View c={c} /> : <Empty>This part of the page cannot be shown here.</Empty>}</Contained>
    </div>
  );
}

// A list of components: a grid when the layout says so, else one under the
// other.
export function ComponentList({ components, layout, className }: { components: unknown; layout?: unknown; className?: string }) {
  const list = (Array.isArray(components) ? components : []).filter((c): c is Def => c !== null && typeof c === "object");
  const l = (layout && typeof layout === "object" ? layout : {}) as Def;
  const grid = l.type === "grid";
  const columns = int(l.columns) ?? 12;
  const md = Math.min(columns, int(l.columns_md) ?? Math.min(columns, 2));
  const sm = Math.min(columns, md, int(l.columns_sm) ?? 1);
  const style = grid ? ({ "--cols": columns, "--cols-md": md, "--cols-sm": sm } as CSSProperties) : undefined;
  return (
    <div className={`${grid ? `app-grid gap-${String(l.gap ?? "md")}` : "app-stack"} ${className ?? ""}`} style={style}>
      {list.map((c, i) => (
        <ComponentView key={String(c.id ?? i)} c={c} grid={grid} />
      ))}
    </div>
  );
}
