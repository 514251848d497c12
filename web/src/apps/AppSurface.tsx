// A published app at /apps/{slug}: its runtime view (cut to the caller's
// role by the server), its theme, navigation and the page the address
// names, with the page's parameters kept in the address.
import { useCallback, useEffect, useMemo, useState, type CSSProperties } from "react";
import { navigate, useLocation } from "../app/router";
import { useSession } from "../app/session";
import { seg } from "../api/client";
import { useApi } from "../ui/useApi";
import { Empty, ErrorText, Loading } from "../ui/States";
import { fillText, shown } from "./evaluate";
import { allowedImage } from "./links";
import { pageAddress, pageAt, pageParams, readAddress, withParams } from "./address";
import { ComponentList } from "./Component";
import { PageLink, SafeLink } from "./SafeLink";
import { RuntimeContext, templateContext, type AppRuntime, type Def, type RuntimeReply } from "./runtime";
import "./apps.css";

const RADIUS: Record<string, string> = { none: "0", sm: "4px", md: "8px", lg: "14px", full: "20px" };

function themeStyle(theme: Def | undefined): CSSProperties {
  const t = theme ?? {};
  const style: Record<string, string> = {};
  if (typeof t.primary === "string") style["--app-primary"] = t.primary;
  if (typeof t.accent === "string") style["--app-accent"] = t.accent;
  if (typeof t.radius === "string" && RADIUS[t.radius]) style["--app-radius"] = RADIUS[t.radius];
  return style as CSSProperties;
}

// Dark when the theme says so, or says auto and the browser prefers dark.
const dark = (mode: unknown) => mode === "dark" || (mode === "auto" && window.matchMedia?.("(prefers-color-scheme: dark)").matches === true);

function Toasts({ toasts }: { toasts: { id: number; text: string }[] }) {
  return (
    <div className="app-toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className="app-toast" role="status">
          {t.text}
        </div>
      ))}
    </div>
  );
}

function Navigation({ runtime, currentId }: { runtime: AppRuntime; currentId: string | undefined }) {
  const { reply, params } = runtime;
  const app = reply.app;
  const ctx = templateContext(reply, params);
  return (
    <nav className="app-nav" id="app-nav">
      {(app.navigation.items ?? []).map((item, i) => {
        if (!shown(item.visible_when, ctx)) return null;
        const label = fillText(item.label as string | undefined, ctx) || String(item.page ?? item.href ?? "");
        if (typeof item.page === "string") {
          const to = pageAddress(app.slug, app.pages, item.page, (item.params as Def) ?? {}, reply.draft);
          if (to === null) return null;
          const here = item.page === currentId && Object.entries((item.params as Def) ?? {}).every(([k, v]) => String(params[k] ?? "") === String(v));
          return (
            <PageLink key={i} to={to} className={here ? "active" : undefined} id={`app-nav-${i}`}>
              {label}
            </PageLink>
          );
        }
        return typeof item.href === "string" ? (
          <SafeLink key={i} href={fillText(item.href, ctx)} id={`app-nav-${i}`}>
            {label}
          </SafeLink>
        ) : null;
      })}
    </nav>
  );
}

function RunningApp({ reply }: { reply: RuntimeReply }) {
  const { path } = useLocation();
  const address = readAddress(path, location.search)!;
  const app = reply.app;
  const page = pageAt(app.pages, address.pagePath, app.navigation.home ?? null);
  const params = useMemo(() => pageParams(page, address.query), [page, location.search]); // eslint-disable-line react-hooks/exhaustive-deps
  const [toasts, setToasts] = useState<{ id: number; text: string }[]>([]);
  const [refreshed, setRefreshed] = useState<Record<string, number>>({});
  const { me, signOut } = useSession();

  const toast = useCallback((text: string) => {
    const id = Date.now() + Math.random();
    setToasts((list) => [...list, { id, text }]);
    window.setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), 6000);
  }, []);
  const refresh = useCallback((sources: unknown) => {
    const names = Array.isArray(sources) ? sources.filter((s): s is string => typeof s === "string") : ["*"];
    setRefreshed((r) => Object.fromEntries([...Object.entries(r), ...names.map((n) => [n, (r[n] ?? 0) + 1])]));
  }, []);
  const runtime: AppRuntime = {
    reply,
    params,
    go: (target, more = {}) => {
      const to = pageAddress(app.slug, app.pages, target, more, reply.draft);
      if (to !== null) navigate(to);
    },
    setParams: (more) => {
      const current = Object.fromEntries(address.query);
      navigate(withParams(address, { ...current, ...more }));
    },
    toast,
    refreshed,
    refresh,
  };

  const theme = (app.theme ?? {}) as Def;
  document.title = `${page?.title ?? ""}${page?.title ? " · " : ""}${app.title ?? app.slug}`;
  const logo = [dark(theme.mode) ? theme.logo_dark : undefined, theme.logo].find((l): l is string => typeof l === "string" && allowedImage(l)) ?? null;
  const style = app.navigation.style === "sidebar" ? "sidebar" : "top";
  return (
    <RuntimeContext.Provider value={runtime}>
      <div
        className={`app-surface nav-${style} density-${String(theme.density ?? "comfortable")} mode-${String(theme.mode ?? "auto")} ${theme.header === "primary" ? "header-primary" : ""}`}
        style={themeStyle(theme)}
        id="app-surface"
      >
        <header className="app-bar">
          {logo && <img src={logo} alt="" className="app-logo" />}
          <strong id="app-title">{app.title ?? app.slug}</strong>
          {reply.draft && <span className="badge warn">Draft</span>}
          {style === "top" && <Navigation runtime={runtime} currentId={page?.id} />}
          <span className="app-spacer" />
          <a href="/" className="app-dashboard-link">
            Dashboard
          </a>
          <span id="whoami">{me ? `${me.name} · ${me.role}` : `${reply.user.name} · ${reply.user.role}`}</span>
          <button id="signout" type="button" className="secondary" onClick={signOut}>
            Sign out
          </button>
        </header>
        <div className="app-body">
          {style === "sidebar" && <Navigation runtime={runtime} currentId={page?.id} />}
          <main className="app-page" id="app-page" data-page={page?.id ?? ""}>
            {page ? (
              <>
                {page.title && <h2 id="app-page-title">{page.title}</h2>}
                <ComponentList components={page.components} layout={page.layout} />
              </>
            ) : (
              <Empty>This app has no page you may open.</Empty>
            )}
          </main>
        </div>
        <Toasts toasts={toasts} />
      </div>
    </RuntimeContext.Provider>
  );
}

export default function AppSurface() {
  const { path } = useLocation();
  const address = readAddress(path, location.search);
  const url = address ? `/api/apps/${seg(address.slug)}/runtime${address.draft ? "?draft=true" : ""}` : null;
  const loaded = useApi<RuntimeReply>(url);
  useEffect(() => {
    if (!address) navigate("/", true);
  }, [address]);
  if (!address) return null;
  if (loaded.loading && loaded.data === null) return <Loading what="the app" />;
  if (loaded.data === null) {
    return (
      <main className="app-missing">
        <ErrorText error={loaded.error} doing="open this app" />
        <a href="/">Back to the dashboard</a>
      </main>
    );
  }
  return <RunningApp reply={loaded.data} />;
}
