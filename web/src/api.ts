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

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const CHANGING = new Set(["POST", "PUT", "PATCH", "DELETE"]);

export async function request<T>(
  method: string,
  path: string,
  token: string | null,
  body?: unknown,
): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (csrf && CHANGING.has(method)) headers[CSRF_HEADER] = csrf;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const reply = await fetch(path, {
    method,
    headers,
    credentials: "same-origin",
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  // Health and readiness answer 503 with a usable body; keep it.
  const usable503 = reply.status === 503 && parsed !== null && typeof parsed === "object" && !("error" in parsed);
  if (!reply.ok && !usable503) {
    const message =
      parsed !== null && typeof parsed === "object" && "error" in parsed
        ? String((parsed as { error: unknown }).error)
        : text;
    throw new ApiError(reply.status, message || reply.statusText);
  }
  return parsed as T;
}

export function getJson<T>(path: string, token: string | null): Promise<T> {
  return request<T>("GET", path, token);
}
