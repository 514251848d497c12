// Requests signed by OAuth 1.0a with HMAC-SHA256 (token-based
// authentication): any method on /oauth1/resource is answered 200 when the
// signature recomputed with the oauth-1.0a package matches, 401 otherwise.
//
// POST /_control/oauth1 merges into the settings below: consumer_key,
// consumer_secret, token_id, token_secret, realm.
import crypto from 'node:crypto';
import OAuth from 'oauth-1.0a';

const settings = {
  consumer_key: 'kelm-consumer',
  consumer_secret: 'kelm-consumer-secret',
  token_id: 'kelm-token',
  token_secret: 'kelm-token-secret',
  realm: 'KELM_SB1',
};

export const name = 'oauth1';

// name="value" items of an OAuth header, values still percent-encoded.
function headerItems(value) {
  const items = {};
  for (const m of value.replace(/^OAuth /, '').matchAll(/([a-z_]+)="([^"]*)"/g)) items[m[1]] = m[2];
  return items;
}

function check(request) {
  const header = request.headers.authorization || '';
  if (!header.startsWith('OAuth ')) return { status: 401, body: { error: 'no OAuth header' } };
  const items = headerItems(header);
  const oauth = OAuth({
    consumer: { key: settings.consumer_key, secret: settings.consumer_secret },
    signature_method: 'HMAC-SHA256',
    hash_function: (base, key) => crypto.createHmac('sha256', key).update(base).digest('base64'),
    realm: settings.realm,
  });
  const data = {
    oauth_consumer_key: decodeURIComponent(items.oauth_consumer_key),
    oauth_nonce: decodeURIComponent(items.oauth_nonce),
    oauth_signature_method: decodeURIComponent(items.oauth_signature_method),
    oauth_timestamp: decodeURIComponent(items.oauth_timestamp),
    oauth_token: decodeURIComponent(items.oauth_token),
    oauth_version: decodeURIComponent(items.oauth_version),
  };
  const expected = oauth.getSignature({ url: request.url, method: request.method }, settings.token_secret, data);
  const sent = decodeURIComponent(items.oauth_signature || '');
  const ok =
    items.realm === settings.realm && data.oauth_consumer_key === settings.consumer_key &&
    data.oauth_token === settings.token_id && sent === expected;
  if (!ok) return { status: 401, body: { error: 'signature mismatch', expected } };
  return { body: { ok: true } };
}

export const routes = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'].map((method) => ({ method, path: '/oauth1/resource', handler: check }));

export function control(body) {
  Object.assign(settings, body);
  return { ok: true };
}
