// The data components besides tables and charts: a stat, one record's
// detail, the approvals inbox, machine tiles and the printer and line
// boards. Each reads its source and shows loading, refusal and empty states.
import { useState, type ReactNode } from "react";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { Empty, Loading } from "../ui/States";
import { asText, evalText, evalValue, fillText, shown, type Context } from "./evaluate";
import { formatValue, readPath, rowKey } from "./format";
import { describeAppError } from "./appErrors";
import { Problem, useRunAction } from "./actions";
import { ActionButton } from "./Controls";
import { useSource, useTemplateContext, type DataReply, type Def, type SourceState } from "./runtime";

function Loaded({ state, what, children }: { state: SourceState; what: string; children: (data: DataReply) => ReactNode }) {
  if (state.loading && state.data === null) return <Loading what={what} />;
  if (state.data === null) return <Problem problem={describeAppError(state.error)} />;
  return (
    <>
      {state.error !== null && <Problem problem={describeAppError(state.error)} />}
      {children(state.data)}
    </>
  );
}

function useComponentSource(c: Def, extra: Def = {}) {
  const ctx = useTemplateContext();
  return { ctx, state: useSource(c.source as string, { input: evalValue(c.params ?? {}, ctx), ...extra }, c.refresh_s as number | undefined) };
}

// A stat's value: a template over the reply, else a path into its record,
// the reply itself or its first row.
export function statValue(value: string, data: DataReply, ctx: Context): unknown {
  if (value.includes("${")) return evalText(value, { ...ctx, data });
  for (const from of [data.record, data, data.rows[0]]) {
    const found = readPath(from, value);
    if (found !== undefined) return found;
  }
  return undefined;
}

export function StatComponent({ c }: { c: Def }) {
  const { ctx, state } = useComponentSource(c, { page_size: 1 });
  return (
    <Loaded state={state} what="the figure">
      {(data) => {
        const value = statValue(String(c.value ?? ""), data, ctx);
        const currency = typeof c.currency_path === "string" ? asText(readPath(data.record, c.currency_path)) : (c.currency as string | undefined);
        const dataCtx = { ...ctx, data };
        return (
          <div className={`app-stat ${c.tone ?? ""}`} id={`${c.id}-stat`}>
            <span className="app-stat-value">
              {formatValue(value, c.format as string | undefined, currency) || "—"}
              {typeof c.unit === "string" && <small> {fillText(c.unit, dataCtx)}</small>}
            </span>
            {typeof c.label === "string" && <span className="muted">{fillText(c.label, dataCtx)}</span>}
            {typeof c.delta === "string" && <span className="app-stat-delta">{fillText(c.delta, dataCtx)}</span>}
          </div>
        );
      }}
    </Loaded>
  );
}

type Field = { field: string; label?: string; format?: string; currency?: string; currency_path?: string };

function FieldList({ fields, record }: { fields: unknown; record: unknown }) {
  const list = (Array.isArray(fields) ? fields : []) as Field[];
  return (
    <dl className="app-fields">
      {list.map((f) => {
        const currency = f.currency_path ? asText(readPath(record, f.currency_path)) : f.currency;
        const text = formatValue(readPath(record, f.field), f.format, currency);
        return (
          <div key={f.field}>
            <dt>{f.label ?? f.field}</dt>
            <dd data-field={f.field}>{f.format === "badge" ? <span className="badge">{text || "—"}</span> : text || "—"}</dd>
          </div>
        );
      })}
    </dl>
  );
}

export function DetailComponent({ c }: { c: Def }) {
  const { ctx, state } = useComponentSource(c, { page_size: 1 });
  return (
    <Loaded state={state} what="the record">
      {(data) => {
        const record = data.rows[0];
        if (record === undefined) return <Empty>Not found.</Empty>;
        const rowCtx = { ...ctx, row: record, data };
        return (
          <div className="app-detail" id={`${c.id}-detail`}>
            <FieldList fields={c.fields} record={record} />
            {Array.isArray(c.actions) && (
              <div className="app-buttons">
                {(c.actions as Def[]).map((a, i) => (
                  <ActionButton key={i} def={a} ctx={rowCtx} id={`${c.id}-action${i}`} />
                ))}
              </div>
            )}
          </div>
        );
      }}
    </Loaded>
  );
}

const decisionIdField = (c: Def) => (typeof c.id_field === "string" ? c.id_field : "_id");

function Decision({ c, row, ctx, index }: { c: Def; row: unknown; ctx: Context; index: number }) {
  const [comment, setComment] = useState("");
  const [asking, setAsking] = useState<"approve" | "reject" | null>(null);
  const { busy, problem, run } = useRunAction();
  const idField = decisionIdField(c);
  const mode = (c.comment as string) ?? "none";
  const rowCtx = { ...ctx, row };
  const decide = (ref: Def) => {
    const input = { ...((evalValue(ref.input ?? {}, rowCtx) as Def) ?? {}), id: readPath(row, idField), ...(mode !== "none" ? { comment } : {}) };
    void run(String(ref.action), input, ref.on_success, rowCtx);
  };
  const missing = mode === "required" && comment.trim() === "";
  const labelOf = (k: "approve" | "reject") => fillText((c[k] as Def).label as string | undefined, rowCtx) || (k === "approve" ? "Approve" : "Reject");
  const questionOf = (ref: Def) => (typeof ref.confirm === "string" ? fillText(ref.confirm, rowCtx) : "");
  return (
    <li className="app-approval" id={`${c.id}-item${index}`}>
      <strong>{asText(readPath(row, String(c.title_field)))}</strong>
      {typeof c.subtitle_field === "string" && <span className="muted"> {asText(readPath(row, c.subtitle_field))}</span>}
      <FieldList fields={c.fields} record={row} />
      {mode !== "none" && <input placeholder={mode === "required" ? "Comment (required)" : "Comment"} value={comment} onChange={(e) => setComment(e.target.value)} />}
      <div className="app-buttons">
        {(["approve", "reject"] as const).map((k) => {
          const ref = c[k] as Def;
          // Like every other action reference: shown only while `when`
          // holds for the row, and asked first when it has `confirm`.
          if (typeof ref.when === "string" && !shown(ref.when, rowCtx)) return null;
          return (
            <button key={k} type="button" className={ref.tone === "danger" ? "danger" : undefined} disabled={busy || missing} onClick={() => (questionOf(ref) ? setAsking(k) : decide(ref))}>
              {labelOf(k)}
            </button>
          );
        })}
      </div>
      {asking && (
        <ConfirmDialog
          title={labelOf(asking)}
          confirmLabel={labelOf(asking)}
          danger={(c[asking] as Def).tone === "danger"}
          onConfirm={() => {
            const ref = c[asking] as Def;
            setAsking(null);
            decide(ref);
          }}
          onCancel={() => setAsking(null)}
        >
          {questionOf(c[asking] as Def)}
        </ConfirmDialog>
      )}
      <Problem problem={problem} />
    </li>
  );
}

export function ApprovalsComponent({ c }: { c: Def }) {
  const { ctx, state } = useComponentSource(c);
  return (
    <Loaded state={state} what="the requests">
      {(data) =>
        data.rows.length === 0 ? (
          <Empty>{typeof c.empty === "string" ? fillText(c.empty, ctx) : "Nothing is waiting for a decision."}</Empty>
        ) : (
          <ul className="app-approval-list" id={`${c.id}-list`}>
            {data.rows.map((row, i) => (
              <Decision key={rowKey(row, decisionIdField(c), i)} c={c} row={row} ctx={ctx} index={i} />
            ))}
          </ul>
        )
      }
    </Loaded>
  );
}

type Tile = { title?: string; status?: string; fields?: { path: string; label?: string; format?: string }[] };

function MachineTile({ row, tile }: { row: unknown; tile: Tile | undefined }) {
  const title = tile?.title ? asText(readPath(row, tile.title)) : asText(readPath(row, "machine_id"));
  const status = tile?.status ? asText(readPath(row, tile.status)) : "";
  return (
    <div className="app-tile">
      <strong>{title || "—"}</strong>
      {status && <span className="badge">{status}</span>}
      <dl className="app-fields">
        {(tile?.fields ?? []).map((f) => (
          <div key={f.path}>
            <dt>{f.label ?? f.path}</dt>
            <dd>{formatValue(readPath(row, f.path), f.format) || "—"}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

export function LiveGridComponent({ c }: { c: Def }) {
  const { state } = useComponentSource(c, { page_size: 200 });
  return (
    <Loaded state={state} what="the machines">
      {(data) =>
        data.rows.length === 0 ? (
          <Empty>No machine has sent data yet.</Empty>
        ) : (
          <div className="app-tiles" style={{ gridTemplateColumns: `repeat(${typeof c.columns === "number" ? c.columns : 3}, minmax(0, 1fr))` }}>
            {data.rows.map((row, i) => (
              <MachineTile key={i} row={row} tile={c.tile as Tile} />
            ))}
          </div>
        )
      }
    </Loaded>
  );
}

export function LiveTileComponent({ c }: { c: Def }) {
  const { ctx, state } = useComponentSource(c, { page_size: 200 });
  const machine = fillText(c.machine as string, ctx);
  return (
    <Loaded state={state} what="the machine">
      {(data) => {
        const row = data.rows.find((r) => asText(readPath(r, "machine_id")) === machine);
        return row === undefined ? <Empty>{machine} has sent no data yet.</Empty> : <MachineTile row={row} tile={c.tile as Tile} />;
      }}
    </Loaded>
  );
}

function Jobs({ source, printer }: { source: string; printer: string }) {
  const state = useSource(source, { input: { printer }, page_size: 10 });
  return (
    <Loaded state={state} what="the jobs">
      {(data) =>
        data.rows.length === 0 ? (
          <Empty>No jobs yet.</Empty>
        ) : (
          <ul className="app-jobs">
            {data.rows.map((job, i) => (
              <li key={i}>
                {formatValue(readPath(job, "at"), "datetime")} <span className="badge">{asText(readPath(job, "status"))}</span> {asText(readPath(job, "message"))}
              </li>
            ))}
          </ul>
        )
      }
    </Loaded>
  );
}

export function PrinterBoardComponent({ c }: { c: Def }) {
  const { state } = useComponentSource(c, { page_size: 200 });
  const [open, setOpen] = useState<string | null>(null);
  return (
    <Loaded state={state} what="the printers">
      {(data) =>
        data.rows.length === 0 ? (
          <Empty>No printers are set up.</Empty>
        ) : (
          <div className="app-tiles" style={{ gridTemplateColumns: `repeat(${typeof c.columns === "number" ? c.columns : 3}, minmax(0, 1fr))` }}>
            {data.rows.map((p, i) => {
              const id = asText(readPath(p, "id"));
              const connected = readPath(p, "connected");
              return (
                <div key={i} className="app-tile">
                  <strong>{asText(readPath(p, "name")) || id}</strong>
                  <span className={`badge ${connected === true ? "ok" : connected === false ? "warn" : ""}`}>{connected === true ? "connected" : connected === false ? "disconnected" : asText(readPath(p, "status"))}</span>
                  {typeof c.jobs_source === "string" && (
                    <button type="button" className="ghost" onClick={() => setOpen(open === id ? null : id)}>
                      {open === id ? "Hide jobs" : "Jobs"}
                    </button>
                  )}
                  {open === id && typeof c.jobs_source === "string" && <Jobs source={c.jobs_source} printer={id} />}
                </div>
              );
            })}
          </div>
        )
      }
    </Loaded>
  );
}

export function LineBoardComponent({ c }: { c: Def }) {
  const { state } = useComponentSource(c, { page_size: 200 });
  return (
    <Loaded state={state} what="the lines">
      {(data) =>
        data.rows.length === 0 ? (
          <Empty>No line has reported yet.</Empty>
        ) : (
          <div className={`app-tiles ${c.kiosk === true ? "kiosk" : ""}`}>
            {data.rows.map((line, i) => (
              <div key={i} className="app-tile">
                <strong>{asText(readPath(line, "line")) || asText(readPath(line, "name")) || `Line ${i + 1}`}</strong>
                <dl className="app-fields">
                  {Object.entries(line && typeof line === "object" ? (line as Def) : {})
                    .filter(([k, v]) => k !== "line" && k !== "name" && (v === null || typeof v !== "object"))
                    .map(([k, v]) => (
                      <div key={k}>
                        <dt>{k.replace(/_/g, " ")}</dt>
                        <dd>{asText(v) || "—"}</dd>
                      </div>
                    ))}
                </dl>
              </div>
            ))}
          </div>
        )
      }
    </Loaded>
  );
}
