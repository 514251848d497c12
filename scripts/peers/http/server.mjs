// The HTTP test peer: one loopback server whose routes come from one module
// per service family (services/*.mjs). Every request is recorded, in memory
// for GET /_requests and as one JSON line in DIR/requests.jsonl; POST
// /_control/<family> changes a family's behaviour (see each module), and
// POST /_reset forgets the recorded requests.
//
//   node server.mjs DIR     listens on 127.0.0.1 (HTTP_PEER_PORT or a free
//                           port) and writes its base URL to DIR/url
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node server.mjs DIR');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));

// Each family module exports `name`, `routes` (method, path or a path
// prefix, handler) and
// `control(body)`; a handler gets the recorded request and returns
// { status, headers, body, sendDate } (a body object is sent as JSON;
// sendDate false sends no Date header).
const families = [];
for (const file of fs.readdirSync(path.join(here, 'services')).sort()) {
  if (file.endsWith('.mjs')) families.push(await import(path.join(here, 'services', file)));
}

const recorded = [];
const journal = fs.createWriteStream(path.join(dir, 'requests.jsonl'), { flags: 'a' });
let baseUrl = '';

function send(res, reply) {
  const headers = { ...(reply.headers || {}) };
  let body = reply.body ?? '';
  if (typeof body !== 'string') {
    body = JSON.stringify(body);
    headers['content-type'] ??= 'application/json';
  }
  // Node adds a Date header of its own unless told not to.
  if (reply.sendDate === false) res.sendDate = false;
  res.writeHead(reply.status ?? 200, headers);
  res.end(body);
}

function route(method, pathname) {
  for (const family of families)
    for (const r of family.routes)
      if (r.method === method && (r.path === pathname || (r.prefix && pathname.startsWith(r.prefix)))) return r.handler;
  return null;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const url = new URL(req.url, baseUrl);
    const request = {
      method: req.method,
      path: url.pathname,
      query: url.search,
      url: baseUrl + req.url,
      headers: req.headers,
      // Every header line as sent: Node folds repeated headers in `headers`.
      raw_headers: req.rawHeaders,
      body: Buffer.concat(chunks).toString('utf8'),
    };
    try {
      if (url.pathname === '/_requests' && req.method === 'GET') return send(res, { body: recorded });
      if (url.pathname === '/_reset' && req.method === 'POST') {
        recorded.length = 0;
        return send(res, { body: { ok: true } });
      }
      if (url.pathname.startsWith('/_control/') && req.method === 'POST') {
        const family = families.find((f) => f.name === url.pathname.slice('/_control/'.length));
        if (!family) return send(res, { status: 404, body: { error: 'no such family' } });
        return send(res, { body: await family.control(JSON.parse(request.body || '{}')) });
      }
      recorded.push(request);
      journal.write(JSON.stringify(request) + '\n');
      const handler = route(req.method, url.pathname);
      if (!handler) return send(res, { status: 404, body: { error: 'not found' } });
      send(res, await handler(request));
    } catch (e) {
      send(res, { status: 500, body: { error: String(e && e.message ? e.message : e) } });
    }
  });
});

server.listen(Number(process.env.HTTP_PEER_PORT || 0), '127.0.0.1', () => {
  baseUrl = `http://127.0.0.1:${server.address().port}`;
  fs.writeFileSync(path.join(dir, 'url.tmp'), baseUrl);
  fs.renameSync(path.join(dir, 'url.tmp'), path.join(dir, 'url'));
  console.log(`listening on ${baseUrl}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.close(() => process.exit(0)));
