// Stand-ins for the alert channels and the health report endpoint: a
// webhook (POST /webhook), the Telegram Bot API (POST /telegram/bot<token>/
// sendMessage), a Teams webhook (POST /teams), the WhatsApp Cloud API
// (POST /whatsapp/<version>/<phone number id>/messages) and a health report
// endpoint (POST /health-report). Each answers 200 "ok" until told
// otherwise.
//
// POST /_control/alerts with { route, status, body, date, hang } sets what
// that route answers from then on: the status, the body text, a Date header
// (none when absent) and, with hang true, no answer at all; { reset: true }
// puts every route back.
const routeNames = ['webhook', 'telegram', 'teams', 'whatsapp', 'health-report'];
const replies = {};
const held = [];

function reset() {
  for (const name of routeNames) replies[name] = { status: 200, body: 'ok', date: null, hang: false };
  // Hung requests are let go so that their clients see the connection end.
  while (held.length) held.pop()({ status: 503, body: 'reset' });
}
reset();

function answer(name) {
  return () => {
    const reply = replies[name];
    if (reply.hang) return new Promise((resolve) => held.push(resolve));
    const headers = { 'content-type': 'text/plain' };
    if (reply.date) headers.date = reply.date;
    return { status: reply.status, headers, body: reply.body, sendDate: false };
  };
}

export const name = 'alerts';

export const routes = [
  { method: 'POST', path: '/webhook', handler: answer('webhook') },
  { method: 'POST', prefix: '/telegram/bot', handler: answer('telegram') },
  { method: 'POST', path: '/teams', handler: answer('teams') },
  { method: 'POST', prefix: '/whatsapp/', handler: answer('whatsapp') },
  { method: 'POST', path: '/health-report', handler: answer('health-report') },
];

export function control(body) {
  if (body.reset) {
    reset();
    return { ok: true };
  }
  if (!routeNames.includes(body.route)) return { ok: false, error: `no route ${body.route}` };
  const reply = replies[body.route];
  if (body.status !== undefined) reply.status = body.status;
  if (body.body !== undefined) reply.body = body.body;
  if (body.date !== undefined) reply.date = body.date;
  if (body.hang !== undefined) reply.hang = body.hang;
  return { ok: true };
}
