// The MCP endpoint of the running service, as agents meet it: the official
// SDK client over streamable HTTP (initialize, ping, ending the session),
// and hand-written requests for the version rules the SDK does not send.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const skip = binary ? false : 'KELM_LOOM names no kelm-loom binary';

// The instructions, by length and digest: five paragraphs, and with the
// read-only paragraph.
const INSTRUCTIONS = { bytes: 3630, sha256: 'f502026eb91db82cb51ccf5cf21adaf57d1ccf2ed22527226616b47183dcf6ff' };
const READ_ONLY_INSTRUCTIONS = { bytes: 3822, sha256: '8e591f3f2300c7b1999a2edafbd2c21fb792b87cbd4503239761bec928af8b97' };
const READ_ONLY_TAIL =
  '\n\nThis connector is READ-ONLY (connector.mcp.read_only): tools that change anything are not offered. ' +
  'You can inspect, validate scripts and flows, and dry-run test_flow with a flow you pass in.';

function assertInstructions(text, expected) {
  assert.equal(Buffer.byteLength(text), expected.bytes);
  assert.equal(createHash('sha256').update(text).digest('hex'), expected.sha256);
}

async function sdkClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-mcp-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// One JSON-RPC message posted as an agent would; the reply with its JSON.
async function post(base, token, message, headers = {}) {
  const reply = await fetch(`${base}/mcp`, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      ...headers,
    },
    body: typeof message === 'string' ? message : JSON.stringify(message),
  });
  const text = await reply.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: reply.status, headers: reply.headers, text, json };
}

const initialize = (version, id = 1) => ({
  jsonrpc: '2.0',
  id,
  method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'hand', version: '1' } },
});
const call = (method, params, id = 7) => ({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });

let service;
const tokens = {};

before(async () => {
  if (skip) return;
  service = await startService(binary);
  for (const role of ['viewer', 'operator', 'editor']) tokens[role] = await tokenWithRole(service, role);
});

after(async () => {
  if (service) await service.stop();
});

test('the SDK client connects, initializes, pings and ends its session', { skip }, async () => {
  const { client, transport } = await sdkClient(service.base, tokens.viewer);
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
  assert.deepEqual(client.getServerVersion(), { name: 'kelm-loom', version: '2.2.0' });
  assert.deepEqual(client.getServerCapabilities(), { prompts: {}, resources: {}, tools: {} });
  const instructions = client.getInstructions();
  assertInstructions(instructions, INSTRUCTIONS);
  assert.ok(instructions.endsWith('not to a label you pass.'));
  assert.deepEqual(await client.ping(), {});

  const session = transport.sessionId;
  await transport.terminateSession();
  await client.close();
  const after = await post(service.base, tokens.viewer, call('ping'), { 'mcp-session-id': session });
  assert.equal(after.status, 404);
});

test('initialize keeps an older version and answers 2025-11-25 for the rest', { skip }, async () => {
  const rows = [
    ['2025-06-18', '2025-06-18'],
    ['2026-07-28', '2025-11-25'],
    ['2099-01-01', '2025-11-25'],
    ['banana', '2025-11-25'],
  ];
  for (const [asked, settled] of rows) {
    const r = await post(service.base, tokens.viewer, initialize(asked));
    assert.equal(r.status, 200, asked);
    assert.equal(r.headers.get('content-type'), 'application/json', asked);
    assert.match(r.headers.get('mcp-session-id'), /^[0-9a-f]{32}$/, asked);
    assert.deepEqual(Object.keys(r.json.result).sort(), ['capabilities', 'instructions', 'protocolVersion', 'serverInfo']);
    assert.equal(r.json.result.protocolVersion, settled, asked);
    assert.deepEqual(r.json.result.serverInfo, { name: 'kelm-loom', version: '2.2.0' });
  }
});

test('the transport: notifications 202, GET 405, unknown and foreign sessions 404, the body limit 413', { skip }, async () => {
  const opened = await post(service.base, tokens.viewer, initialize('2025-11-25'));
  const session = opened.headers.get('mcp-session-id');
  const own = { 'mcp-session-id': session };

  const note = await post(service.base, tokens.viewer, { jsonrpc: '2.0', method: 'notifications/initialized' }, own);
  assert.equal(note.status, 202);
  assert.equal(note.text, '');

  const get = await fetch(`${service.base}/mcp`, { headers: { Authorization: `Bearer ${tokens.viewer}`, ...own } });
  assert.equal(get.status, 405);

  const unknown = await post(service.base, tokens.viewer, call('ping'), { 'mcp-session-id': '0'.repeat(32) });
  assert.equal(unknown.status, 404);
  // Another principal holding the id finds no session.
  const foreign = await post(service.base, tokens.operator, call('ping'), own);
  assert.equal(foreign.status, 404);
  assert.equal((await post(service.base, tokens.viewer, call('ping'), own)).text, '{"id":7,"jsonrpc":"2.0","result":{}}');

  const notJson = await post(service.base, tokens.viewer, '{"jsonrpc":', own);
  assert.equal(notJson.status, 400);
  assert.equal(notJson.json.error.code, -32700);

  const big = await post(service.base, tokens.viewer, 'x'.repeat(32 * 1024 * 1024 + 1), own);
  assert.equal(big.status, 413);
  // The same connection pool still serves afterwards.
  assert.equal((await post(service.base, tokens.viewer, call('ping'), own)).status, 200);

  const noCredential = await fetch(`${service.base}/mcp`, { method: 'POST', body: '{}' });
  assert.equal(noCredential.status, 401);
});

test('the 2026-07-28 rules and the task methods, with exact codes and texts', { skip }, async () => {
  const opened = await post(service.base, tokens.editor, initialize('2025-06-18'));
  const own = { 'mcp-session-id': opened.headers.get('mcp-session-id') };
  const version = (v, more = {}) => ({ _meta: { 'io.modelcontextprotocol/protocolVersion': v, ...more } });
  const caps = { 'io.modelcontextprotocol/clientCapabilities': {} };
  const missing = 'request _meta is missing or has malformed required fields: ';
  const rows = [
    ['unknown version', call('ping', version('2024-01-01')), own,
      { code: -32022, message: 'Unsupported protocol version', data: { requested: '2024-01-01' } }],
    ['no capabilities outside a session', call('tools/list', version('2026-07-28')), {},
      { code: -32602, message: missing + 'io.modelcontextprotocol/clientCapabilities' }],
    ['malformed version, no capabilities', call('tools/list', version(1)), {},
      { code: -32602, message: missing + 'io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities' }],
    ['ping of revision 2026-07-28', call('ping', version('2026-07-28', caps)), {},
      { code: -32601, message: 'Method not found' }],
    ['tasks/get', call('tasks/get', {}), own, { code: -32601, message: 'tasks/get' }],
    ['tasks/update', call('tasks/update', {}), own, { code: -32601, message: 'tasks/update' }],
    ['tasks/cancel', call('tasks/cancel', {}), own, { code: -32601, message: 'tasks/cancel' }],
    ['tasks/cancel of revision 2026-07-28', call('tasks/cancel', version('2026-07-28', caps)), {},
      { code: -32601, message: 'tasks/cancel' }],
    ['resources/subscribe', call('resources/subscribe', { uri: 'kelmloom://flow' }), own,
      { code: -32601, message: 'Method not found' }],
  ];
  for (const [label, message, headers, error] of rows) {
    const r = await post(service.base, tokens.editor, message, headers);
    assert.equal(r.status, 200, label);
    assert.deepEqual(r.json, { error, id: 7, jsonrpc: '2.0' }, label);
  }
  // Without a session, revision 2026-07-28 is served with its _meta.
  const sessionless = await post(service.base, tokens.editor, call('completion/complete', version('2026-07-28', caps)));
  assert.equal(sessionless.text, '{"id":7,"jsonrpc":"2.0","result":{"completion":{"values":[]}}}');
  const discover = await post(service.base, tokens.editor, call('server/discover', version('2026-07-28')));
  assert.equal(discover.json.result.protocolVersion, '2026-07-28');
  assertInstructions(discover.json.result.instructions, INSTRUCTIONS);
});

test('with read_only on, the instructions end with the read-only paragraph', { skip }, async () => {
  const readOnly = await startService(binary, { connector: '  mcp:\n    read_only: true' });
  try {
    const viewer = await tokenWithRole(readOnly, 'viewer');
    const { client, transport } = await sdkClient(readOnly.base, viewer);
    const instructions = client.getInstructions();
    assertInstructions(instructions, READ_ONLY_INSTRUCTIONS);
    assert.ok(instructions.endsWith(READ_ONLY_TAIL));
    assert.deepEqual(client.getServerCapabilities(), { prompts: {}, resources: {}, tools: {} });
    await transport.terminateSession();
    await client.close();
  } finally {
    await readOnly.stop();
  }
});
