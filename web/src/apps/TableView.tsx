// The table component: its columns with formats and tones, row actions,
// paging, sort, search, its own filters, row selection into a page
// parameter and the CSV export of the whole result.
import { useState } from "react";
import { Empty, Loading } from "../ui/States";
import { asText, evalValue, fillText } from "./evaluate";
import { formatValue, readPath, rowKey, toneOf } from "./format";
import { toCsv } from "./csv";
import { describeAppError } from "./appErrors";
import { Problem } from "./actions";
import { ActionButton } from "./Controls";
import { callData, useRuntime, useSource, useTemplateContext, type Def } from "./runtime";

type Column = { field: string; label?: string; format?: string; currency?: string; currency_path?: string; sortable?: boolean; align?: string; width?: string; tones?: Record<string, string> };

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  URL.revokeObjectURL(url);
}

export function TableComponent({ c }: { c: Def }) {
  const runtime = useRuntime();
  const ctx = useTemplateContext();
  const columns = (Array.isArray(c.columns) ? c.columns : []) as Column[];
  const pageSize = typeof c.page_size === "number" ? c.page_size : 25;
  const [page, setPage] = useState(1);
  const [q, setQ] = useState("");
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<{ field: string; dir: "asc" | "desc" } | null>(null);
  const [filters, setFilters] = useState<Record<string, string>>({});
  const [exportProblem, setExportProblem] = useState<unknown>(null);
  const input = evalValue(c.params ?? {}, ctx) as Def;
  const body: Def = { input, page, page_size: pageSize, ...(q ? { q } : {}), ...(sort ? { sort } : {}), filters: Object.fromEntries(Object.entries(filters).filter(([, v]) => v !== "")) };
  const { data, error, loading } = useSource(c.source as string, body, c.refresh_s as number | undefined);
  const rows = data?.rows ?? [];
  const pages = data ? Math.max(1, Math.ceil(data.total / pageSize)) : 1;
  const id = String(c.id);

  const exportCsv = async () => {
    setExportProblem(null);
    try {
      const all = await callData(runtime.reply, c.source as string, { ...body, export: true, page: undefined, page_size: undefined });
      download(`${id}.csv`, toCsv(all.rows, columns));
    } catch (err) {
      setExportProblem(err);
    }
  };
  const select = (row: unknown) => {
    if (typeof c.select_param !== "string") return;
    const field = typeof c.select_field === "string" ? c.select_field : typeof c.row_key === "string" ? c.row_key : "_id";
    runtime.setParams({ [c.select_param]: asText(readPath(row, field)) });
  };
  const toggleSort = (field: string) => {
    setPage(1);
    setSort((s) => (s?.field === field ? (s.dir === "asc" ? { field, dir: "desc" } : null) : { field, dir: "asc" }));
  };

  return (
    <div className="app-table" id={id}>
      {(c.search === true || c.export_csv === true || Array.isArray(c.filters)) && (
        <div className="toolbar">
          {c.search === true && (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                setPage(1);
                setQ(search);
              }}
            >
              <input type="search" id={`${id}-search`} placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
              <button type="submit" id={`${id}-search-go`} className="secondary">
                Search
              </button>
            </form>
          )}
          {Array.isArray(c.filters) &&
            (c.filters as Def[]).map((f) => (
              <label key={String(f.param)}>
                {String(f.label ?? f.param)}{" "}
                {Array.isArray(f.options) ? (
                  <select value={filters[String(f.param)] ?? ""} onChange={(e) => (setPage(1), setFilters({ ...filters, [String(f.param)]: e.target.value }))}>
                    <option value="">Any</option>
                    {(f.options as Def[]).map((o) => (
                      <option key={String(o.value)} value={String(o.value)}>
                        {String(o.label ?? o.value)}
                      </option>
                    ))}
                  </select>
                ) : (
                  <input value={filters[String(f.param)] ?? ""} onChange={(e) => (setPage(1), setFilters({ ...filters, [String(f.param)]: e.target.value }))} />
                )}
              </label>
            ))}
          {c.export_csv === true && (
            <button type="button" className="secondary" id={`${id}-export`} onClick={() => void exportCsv()}>
              Export CSV
            </button>
          )}
        </div>
      )}
      {exportProblem !== null && <Problem problem={describeAppError(exportProblem)} />}
      {loading && data === null ? (
        <Loading what="the rows" />
      ) : data === null ? (
        <Problem problem={describeAppError(error)} id={`${id}-error`} />
      ) : (
        <>
          {error !== null && <Problem problem={describeAppError(error)} id={`${id}-error`} />}
          {rows.length === 0 ? (
            <Empty>{typeof c.empty === "string" ? fillText(c.empty, ctx) : "Nothing to show yet."}</Empty>
          ) : (
            <table>
              <thead>
                <tr>
                  {columns.map((col) => (
                    <th key={col.field} style={{ width: col.width, textAlign: (col.align as "left") ?? undefined }}>
                      {col.sortable ? (
                        <button type="button" className="ghost" id={`${id}-sort-${col.field}`} onClick={() => toggleSort(col.field)}>
                          {col.label ?? col.field}
                          {sort?.field === col.field ? (sort.dir === "asc" ? " ▲" : " ▼") : ""}
                        </button>
                      ) : (
                        (col.label ?? col.field)
                      )}
                    </th>
                  ))}
                  {Array.isArray(c.row_actions) && c.row_actions.length > 0 && <th />}
                </tr>
              </thead>
              <tbody>
                {rows.map((row, i) => {
                  const rowCtx = { ...ctx, row };
                  return (
                    <tr key={rowKey(row, typeof c.row_key === "string" ? c.row_key : "_id", i)} className={typeof c.select_param === "string" ? "selectable" : undefined} onClick={() => select(row)}>
                      {columns.map((col) => {
                        const value = readPath(row, col.field);
                        const tone = toneOf(value, col.tones);
                        const currency = col.currency_path ? asText(readPath(row, col.currency_path)) : col.currency;
                        const text = formatValue(value, col.format, currency);
                        return (
                          <td key={col.field} style={{ textAlign: (col.align as "left") ?? undefined }}>
                            {col.format === "badge" || tone ? <span className={`badge ${tone ?? ""}`}>{text || "—"}</span> : text || "—"}
                          </td>
                        );
                      })}
                      {Array.isArray(c.row_actions) && c.row_actions.length > 0 && (
                        <td className="app-row-actions" onClick={(e) => e.stopPropagation()}>
                          {(c.row_actions as Def[]).map((a, j) => (
                            <ActionButton key={j} def={a} ctx={rowCtx} id={`${id}-row${i}-action${j}`} />
                          ))}
                        </td>
                      )}
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
          {data.total > pageSize && (
            <div className="toolbar app-pager">
              <button type="button" className="secondary" id={`${id}-prev`} disabled={page <= 1} onClick={() => setPage(page - 1)}>
                Previous
              </button>
              <span id={`${id}-page`}>
                Page {page} of {pages} · {data.total} rows
              </span>
              <button type="button" className="secondary" id={`${id}-next`} disabled={page >= pages} onClick={() => setPage(page + 1)}>
                Next
              </button>
            </div>
          )}
        </>
      )}
    </div>
  );
}
