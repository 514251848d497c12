// What every component of a running app shares: the app's view, the caller,
// the page parameters, the way to another page, toasts, and the calls to
// the app's data sources and actions.
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { ApiError, request, seg } from "../api/client";
import { minuteNow, type Context } from "./evaluate";
import type { AppPage } from "./address";
import { SourceReads } from "./sourceReads";

export type Def = Record<string, unknown>;

export interface AppView {
  id?: string;
  slug: string;
  title?: string;
  description?: string;
  icon?: string;
  theme?: Record<string, unknown>;
  pages: AppPage[];
  navigation: { items?: Def[]; home?: string | null; style?: string };
  sources: Record<string, { type?: string; allowed?: boolean }>;
  actions: Record<string, { type?: string; label?: string; allowed?: boolean }>;
  collections: Record<string, { title?: string | null; schema?: Def }>;
}

export interface RuntimeReply {
  app: AppView;
  draft: boolean;
  rev: number;
  user: { name: string; role: string; email: string | null };
}

export interface DataReply {
  rows: unknown[];
  total: number;
  record: unknown;
  meta: unknown;
  page: number;
  page_size: number;
}

export interface ActionReply {
  ok: boolean;
  result: string;
  record: unknown;
  id: string | null;
  message: string | null;
}

export interface AppRuntime {
  reply: RuntimeReply;
  params: Record<string, unknown>;
  // Opens a page (id, path, optionally "?name=value") with parameters.
  go: (target: string, params?: Record<string, unknown>) => void;
  // Sets parameters of the current page (merged into the address).
  setParams: (params: Record<string, unknown>) => void;
  toast: (message: string) => void;
  // Bumped when sources must be read again: per source name, "*" for all.
  refreshed: Record<string, number>;
  refresh: (sources: unknown) => void;
}

export const RuntimeContext = createContext<AppRuntime | null>(null);

export function useRuntime(): AppRuntime {
  const runtime = useContext(RuntimeContext);
  if (!runtime) throw new Error("an app component outside the app runtime");
  return runtime;
}

// The template context of the app: params, user, app and now, plus the row,
// form or data a component hands its children.
export function templateContext(reply: RuntimeReply, params: Record<string, unknown>, extra: Context = {}): Context {
  const app = { id: reply.app.id ?? "", slug: reply.app.slug, title: reply.app.title ?? "" };
  return { params, user: reply.user, app, now: minuteNow(), ...extra };
}

// templateContext for a component inside the runtime.
export function useTemplateContext(extra: Context = {}): Context {
  const { reply, params } = useRuntime();
  return templateContext(reply, params, extra);
}

const draftQuery = (draft: boolean) => (draft ? "?draft=true" : "");

export async function callData(reply: RuntimeReply, source: string, body: Def): Promise<DataReply> {
  const answer = await request<DataReply | { ok?: unknown; error?: unknown }>(
    "POST",
    `/api/apps/${seg(reply.app.slug)}/data/${seg(source)}${draftQuery(reply.draft)}`,
    body,
  );
  // A flow source still running when its wait ended answers 202 with `ok`
  // false: no page, and the last one stays shown with the reason.
  if (answer !== null && typeof answer === "object" && "ok" in answer && answer.ok === false)
    throw new ApiError(202, typeof answer.error === "string" ? answer.error : "the flow is still running", answer);
  return answer as DataReply;
}

export function callAction(reply: RuntimeReply, action: string, input: unknown): Promise<ActionReply> {
  return request<ActionReply>("POST", `/api/apps/${seg(reply.app.slug)}/actions/${seg(action)}${draftQuery(reply.draft)}`, { input });
}

export interface SourceState {
  data: DataReply | null;
  error: unknown;
  loading: boolean;
}

// One data source read for a component, again whenever the request changes,
// an action asks for it, or every `refreshS` seconds.
export function useSource(source: string | undefined, body: Def, refreshS?: number): SourceState {
  const runtime = useRuntime();
  const [state, setState] = useState<SourceState>({ data: null, error: null, loading: true });
  const key = JSON.stringify(body);
  const bump = (runtime.refreshed["*"] ?? 0) + (source ? (runtime.refreshed[source] ?? 0) : 0);
  const reads = useRef(new SourceReads());
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!refreshS) return;
    const timer = window.setInterval(() => setTick((t) => t + 1), refreshS * 1000);
    return () => window.clearInterval(timer);
  }, [refreshS]);
  useEffect(() => {
    if (!source) return;
    const call = reads.current.begin([source, key, bump], runtime.reply);
    if (call === null) return;
    setState((s) => ({ ...s, loading: s.data === null }));
    callData(runtime.reply, source, JSON.parse(key)).then(
      (data) => reads.current.end(call) && setState({ data, error: null, loading: false }),
      (error) => reads.current.end(call) && setState((s) => ({ data: s.data, error, loading: false })),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, key, bump, tick, runtime.reply]);
  return state;
}
