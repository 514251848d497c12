// Stand-ins for the SIEM bulk endpoints: a Splunk HTTP event collector
// (POST /siem/hec), an Elasticsearch bulk API (POST /siem/es/_bulk) and a
// plain webhook (POST /siem/webhook). Each answers 200 with an empty body
// until told otherwise.
//
// POST /_control/siem with { route, status, body } sets what that route
// ("hec", "elastic" or "webhook") answers from then on; { reset: true } puts
// every route back.
const routeNames = ['hec', 'elastic', 'webhook'];
const replies = {};

function reset() {
  for (const name of routeNames) replies[name] = { status: 200, body: '' };
}
reset();

function answer(name) {
  return () => {
    const reply = replies[name];
    return { status: reply.status, headers: { 'content-type': 'application/json' }, body: reply.body };
  };
}

export const name = 'siem';

export const routes = [
  { method: 'POST', path: '/siem/hec', handler: answer('hec') },
  { method: 'POST', path: '/siem/es/_bulk', handler: answer('elastic') },
  { method: 'POST', path: '/siem/webhook', handler: answer('webhook') },
];

export function control(body) {
  if (body.reset) {
    reset();
    return { ok: true };
  }
  if (!routeNames.includes(body.route)) return { ok: false, error: `no route ${body.route}` };
  if (body.status !== undefined) replies[body.route].status = body.status;
  if (body.body !== undefined) replies[body.route].body = body.body;
  return { ok: true };
}
