// Calls to the service's API with the signed-in token as a bearer header.

const TOKEN_KEY = "kelm-loom.token";

export function storedToken(): string | null {
  return sessionStorage.getItem(TOKEN_KEY);
}

export function storeToken(token: string | null): void {
  if (token === null) sessionStorage.removeItem(TOKEN_KEY);
  else sessionStorage.setItem(TOKEN_KEY, token);
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export async function getJson<T>(path: string, token: string | null): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const reply = await fetch(path, { headers });
  const text = await reply.text();
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  // Health and readiness answer 503 with a usable body; keep it.
  const usable503 = reply.status === 503 && body !== null && typeof body === "object" && !("error" in body);
  if (!reply.ok && !usable503) {
    const message =
      body !== null && typeof body === "object" && "error" in body ? String((body as { error: unknown }).error) : text;
    throw new ApiError(reply.status, message || reply.statusText);
  }
  return body as T;
}
