// An OAuth 2.0 token endpoint: POST /oauth2/token with the client-credentials
// grant, the client proven by a Basic header, by form fields, or by a signed
// JWT assertion that is verified here with jose.
//
// POST /_control/oauth2 merges into the settings below:
//   client_id, client_secret     the accepted credentials
//   jwt: { public_key_pem, algorithm, issuer, key_id }   the accepted assertion key
//   expires_in                   sent with each token (omitted when null)
//   refuse, refuse_status        answer the next `refuse` requests with that status
//   delay_ms                     wait before answering
import * as jose from 'jose';
import { issue } from './tokens.mjs';

const settings = {
  client_id: 'kelm-client',
  client_secret: 'kelm-secret',
  jwt: null,
  expires_in: 3600,
  refuse: 0,
  refuse_status: 503,
  delay_ms: 0,
};
let issued = 0;

export const name = 'oauth2';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function invalidClient(why) {
  return { status: 401, body: { error: 'invalid_client', error_description: why } };
}

async function verifyAssertion(assertion, tokenUrl) {
  const jwt = settings.jwt;
  if (!jwt) return 'no assertion key registered';
  try {
    const key = await jose.importSPKI(jwt.public_key_pem, jwt.algorithm);
    const { payload, protectedHeader } = await jose.jwtVerify(assertion, key, {
      algorithms: [jwt.algorithm],
      issuer: jwt.issuer,
      audience: tokenUrl,
      typ: 'JWT',
    });
    if (protectedHeader.kid !== jwt.key_id) return `kid ${protectedHeader.kid}`;
    const members = Object.keys(payload).sort().join(',');
    if (members !== 'aud,exp,iat,iss,scope') return `claims ${members}`;
    if (!Array.isArray(payload.scope)) return 'scope is not an array';
    return null;
  } catch (e) {
    return `assertion refused: ${e.code || e.message}`;
  }
}

export const routes = [
  {
    method: 'POST',
    path: '/oauth2/token',
    handler: async (request) => {
      if (settings.delay_ms) await sleep(settings.delay_ms);
      if (settings.refuse > 0) {
        settings.refuse -= 1;
        return { status: settings.refuse_status, body: { error: 'temporarily_unavailable' } };
      }
      const form = new URLSearchParams(request.body);
      if (form.get('grant_type') !== 'client_credentials') return { status: 400, body: { error: 'unsupported_grant_type' } };
      if (form.get('client_assertion_type') === 'urn:ietf:params:oauth:client-assertion-type:jwt-bearer') {
        const why = await verifyAssertion(form.get('client_assertion'), request.url.split('?')[0]);
        if (why) return invalidClient(why);
      } else {
        let id = form.get('client_id');
        let secret = form.get('client_secret');
        const basic = request.headers.authorization || '';
        if (basic.startsWith('Basic ')) {
          const text = Buffer.from(basic.slice(6), 'base64').toString('utf8');
          const colon = text.indexOf(':');
          id = decodeURIComponent(text.slice(0, colon));
          secret = decodeURIComponent(text.slice(colon + 1));
        }
        if (id !== settings.client_id || secret !== settings.client_secret) return invalidClient('bad credentials');
      }
      issued += 1;
      const body = { access_token: issue('tok', issued), token_type: 'Bearer' };
      if (settings.expires_in !== null) body.expires_in = settings.expires_in;
      return { body };
    },
  },
];

export function control(body) {
  Object.assign(settings, body);
  return { issued };
}
