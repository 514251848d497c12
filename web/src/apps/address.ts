// Where an app page lives in the address bar: /apps/{slug}{page path} with
// the page's parameters in the query, so a page can be linked and reloaded.
// `draft=true` (an editor's preview) travels along on every link.

export interface AppPage {
  id?: string;
  path?: string;
  title?: string;
  icon?: string;
  hidden?: boolean;
  params?: Record<string, { type?: string; default?: unknown }>;
  layout?: Record<string, unknown>;
  components?: Record<string, unknown>[];
}

export interface AppAddress {
  slug: string;
  pagePath: string; // "/" for the home address
  query: URLSearchParams;
  draft: boolean;
}

export function readAddress(pathname: string, search: string): AppAddress | null {
  const match = /^\/apps\/([^/]+)(\/.*)?$/.exec(pathname);
  if (!match) return null;
  // A malformed escape (/apps/%zz) names no app; throwing here would blank the dashboard.
  let slug: string;
  try {
    slug = decodeURIComponent(match[1]);
  } catch {
    return null;
  }
  const query = new URLSearchParams(search);
  const draft = query.get("draft") === "true";
  query.delete("draft");
  const rest = match[2] ?? "/";
  return { slug, pagePath: rest.length > 1 ? rest.replace(/\/+$/, "") : "/", query, draft };
}

// The page a target names: its id, its path, or "/" and its id.
export function findPage(pages: AppPage[], target: string): AppPage | undefined {
  return pages.find((p) => p.id === target || p.path === target || (p.id !== undefined && `/${p.id}` === target));
}

// The page shown for an address: the page at that path, else the home
// page (also for a page the server left out for the caller's role).
export function pageAt(pages: AppPage[], pagePath: string, home: string | null): AppPage | undefined {
  const homePage = () => (home !== null ? findPage(pages, home) : undefined) ?? pages.find((p) => p.path === "/") ?? pages.find((p) => !p.hidden) ?? pages[0];
  if (pagePath === "/") return homePage();
  return pages.find((p) => p.path === pagePath) ?? findPage(pages, pagePath.slice(1)) ?? homePage();
}

// The page's parameters: its declared defaults, then what the address holds.
export function pageParams(page: AppPage | undefined, query: URLSearchParams): Record<string, unknown> {
  const params: Record<string, unknown> = {};
  for (const [name, spec] of Object.entries(page?.params ?? {})) {
    if (spec && typeof spec === "object" && spec.default !== undefined) params[name] = spec.default;
  }
  for (const [name, value] of query) params[name] = value;
  return params;
}

function queryText(params: Record<string, unknown>, draft: boolean): string {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === "") continue;
    query.set(name, typeof value === "string" ? value : JSON.stringify(value));
  }
  if (draft) query.set("draft", "true");
  const text = query.toString();
  return text ? `?${text}` : "";
}

// The address of a page with parameters. A target may carry its own
// "?name=value" (an on_success navigation), laid under `params`.
export function pageAddress(slug: string, pages: AppPage[], target: string, params: Record<string, unknown>, draft: boolean): string | null {
  const cut = target.indexOf("?");
  const name = cut < 0 ? target : target.slice(0, cut);
  const page = findPage(pages, name);
  if (!page) return null;
  const merged: Record<string, unknown> = cut < 0 ? {} : Object.fromEntries(new URLSearchParams(target.slice(cut + 1)));
  Object.assign(merged, params);
  // A page at "/" is addressed by its id: the bare app address opens the
  // navigation's home, which may be another page.
  const path = page.path && page.path !== "/" ? page.path : page.id !== undefined ? `/${page.id}` : "";
  return `/apps/${encodeURIComponent(slug)}${path}${queryText(merged, draft)}`;
}

export function withParams(address: AppAddress, params: Record<string, unknown>): string {
  const path = address.pagePath === "/" ? "" : address.pagePath;
  return `/apps/${encodeURIComponent(address.slug)}${path}${queryText(params, address.draft)}`;
}
