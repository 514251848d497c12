// Calls to the service's API. A caller signs in one of two ways: an API
// token sent as a bearer header, or a browser session held in an HttpOnly
// cookie, for which every changing call echoes the session's CSRF value.

const TOKEN_KEY = "kelm-loom.token";
const CSRF_HEADER = "X-Kelm-CSRF";

// The session's CSRF value, from GET /api/auth/me. Kept in memory only: a
// reload asks for it again.
let csrf: string | null = null;

export function storedToken(): string | null {
  return sessionStorage.getItem(TOKEN_KEY);
}

export function storeToken(token: string | null): void {
  if (token === null) sessionStorage.removeItem(TOKEN_KEY);
  else sessionStorage.setItem(TOKEN_KEY, token);
}

export function setCsrf(value: string | null): void {
  csrf = value;
}

// A refused call: the HTTP status, the service's `error` text and the whole
// parsed body (409 replies carry details such as the nodes behind a refusal).
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body: unknown = null,
  ) {
    super(message);
  }
}

// Told when the service no longer accepts the caller (401), so the app can
// go back to the sign-in screen from wherever the call was made.
let onUnauthorized: (() => void) | null = null;
export function setUnauthorizedHandler(handler: (() => void) | null): void {
  onUnauthorized = handler;
}

const CHANGING = new Set(["POST", "PUT", "PATCH", "DELETE"]);

export interface RequestOptions {
  token?: string | null; // defaults to the stored token
  accept?: string; // e.g. "text/csv" for a download
  raw?: boolean; // return the body text unparsed
  bodyType?: string; // send a text body as it is, with this type (a CSV upload)
}

const CSRF_REFUSED = "missing or invalid X-Kelm-CSRF header";

export async function request<T>(method: string, path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
  try {
    return await send<T>(method, path, body, options);
  } catch (err) {
    // Signing in again in another tab gives the session a new CSRF value:
    // a change refused for the old one asks for the new one and goes again,
    // once, instead of failing until the page is reloaded.
    const sent = csrf;
    if (!(err instanceof ApiError) || err.status !== 403 || err.message !== CSRF_REFUSED || !CHANGING.has(method))
      throw err;
    const me = await send<{ csrf?: string | null }>("GET", "/api/auth/me", undefined, { token: options.token }).catch(
      () => null,
    );
    if (!me?.csrf || me.csrf === sent) throw err;
    setCsrf(me.csrf);
    return send<T>(method, path, body, options);
  }
}

async function send<T>(method: string, path: string, body: unknown, options: RequestOptions): Promise<T> {
  const token = options.token === undefined ? storedToken() : options.token;
  const headers: Record<string, string> = { Accept: options.accept ?? "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (csrf && CHANGING.has(method)) headers[CSRF_HEADER] = csrf;
  const asText = options.bodyType !== undefined && typeof body === "string";
  if (body !== undefined) headers["Content-Type"] = asText ? options.bodyType! : "application/json";
  const reply = await fetch(path, {
    method,
    headers,
    credentials: "same-origin",
    body: body === undefined ? undefined : asText ? (body as string) : JSON.stringify(body),
  });
  const text = await reply.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  // Health and readiness answer 503 with a usable body; keep it.
  const usable503 = reply.status === 503 && isObject(parsed) && !("error" in parsed);
  if (!reply.ok && !usable503) {
    const message = isObject(parsed) && "error" in parsed ? String(parsed.error) : text;
    // Only a call on the stored credentials means the sign-in has ended; a
    // call with explicit credentials is a sign-in attempt and answers itself.
    if (reply.status === 401 && onUnauthorized && options.token === undefined) onUnauthorized();
    throw new ApiError(reply.status, message || reply.statusText, parsed);
  }
  if (options.raw) return text as T;
  return parsed as T;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export const api = {
  get: <T>(path: string, options?: RequestOptions) => request<T>("GET", path, undefined, options),
  post: <T>(path: string, body?: unknown, options?: RequestOptions) => request<T>("POST", path, body ?? {}, options),
  put: <T>(path: string, body?: unknown, options?: RequestOptions) => request<T>("PUT", path, body ?? {}, options),
  patch: <T>(path: string, body?: unknown, options?: RequestOptions) => request<T>("PATCH", path, body ?? {}, options),
  del: <T>(path: string, options?: RequestOptions) => request<T>("DELETE", path, undefined, options),
};

// A path segment from user data (an id, a name), encoded so it stays one segment.
export function seg(value: string | number): string {
  return encodeURIComponent(String(value));
}

// The address of a WebSocket route on this service. Browsers cannot set an
// Authorization header on a socket, so a token caller passes it in the query.
export function socketUrl(path: string): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const token = storedToken();
  const sep = path.includes("?") ? "&" : "?";
  return `${scheme}//${location.host}${path}${token ? `${sep}token=${encodeURIComponent(token)}` : ""}`;
}
