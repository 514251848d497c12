// Bearer tokens handed out by the token and login services, and the
// protected resource that accepts them: GET /api/resource answers 200 for a
// live token and 401 otherwise.
const live = new Set();

export function issue(prefix, counter) {
  const token = `${prefix}-${counter}`;
  live.add(token);
  return token;
}

// Every token handed out so far stops being accepted.
export function expireAll() {
  live.clear();
}

export function bearerOf(request) {
  const value = request.headers.authorization || '';
  return value.startsWith('Bearer ') ? value.slice(7) : null;
}

export const name = 'resource';

export const routes = [
  {
    method: 'GET',
    path: '/api/resource',
    handler: (request) => {
      const token = bearerOf(request);
      if (token && live.has(token)) return { body: { ok: true, token } };
      return { status: 401, headers: { 'www-authenticate': 'Bearer error="invalid_token"' }, body: { error: 'invalid_token' } };
    },
  },
];

// { "expire_all": true } expires every token handed out.
export function control(body) {
  if (body.expire_all) expireAll();
  return { live: live.size };
}
