// A login API: POST /login with the header x-api-key and a JSON body
// { "user", "password" } answers { data: { token, refresh }, expires_in };
// GET /refresh with "Authorization: Bearer <refresh token>" answers a new
// token (without a new refresh token).
//
// POST /_control/login merges into the settings below:
//   api_key, user, password      the accepted credentials
//   expires_in                   sent with each token
//   refuse_refresh               refresh requests are answered 400
//   refuse, refuse_status        answer the next `refuse` logins with that status
import { bearerOf, issue } from './tokens.mjs';

const settings = {
  api_key: 'kelm-api-key',
  user: 'kelm-user',
  password: 'kelm-password',
  expires_in: 3600,
  refuse_refresh: false,
  refuse: 0,
  refuse_status: 503,
};
let logins = 0;
let refreshes = 0;
const refreshTokens = new Set();

export const name = 'login';

export const routes = [
  {
    method: 'POST',
    path: '/login',
    handler: (request) => {
      if (settings.refuse > 0) {
        settings.refuse -= 1;
        return { status: settings.refuse_status, body: { error: 'unavailable' } };
      }
      let body;
      try {
        body = JSON.parse(request.body);
      } catch {
        return { status: 400, body: { error: 'body is not JSON' } };
      }
      if (request.headers['x-api-key'] !== settings.api_key || body.user !== settings.user || body.password !== settings.password)
        return { status: 401, body: { error: 'bad credentials' } };
      logins += 1;
      const refresh = `refresh-${logins}`;
      refreshTokens.add(refresh);
      return { body: { data: { token: issue('login', logins), refresh }, expires_in: settings.expires_in } };
    },
  },
  {
    method: 'GET',
    path: '/refresh',
    handler: (request) => {
      const refresh = bearerOf(request);
      if (settings.refuse_refresh || !refreshTokens.has(refresh)) return { status: 400, body: { error: 'invalid_grant' } };
      refreshes += 1;
      return { body: { data: { token: issue('refreshed', refreshes) }, expires_in: settings.expires_in } };
    },
  },
];

export function control(body) {
  Object.assign(settings, body);
  return { logins, refreshes };
}
