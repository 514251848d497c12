// The live-data and status tools of the running service through the official
// SDK client: a record sent with the ingest API comes back with the samples
// the engine took of it, the node counters and the flow status agree with
// the HTTP API, and the reconcile reports list answers as its route does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const skip = binary ? false : 'KELM_LOOM names no kelm-loom binary';

const flow = {
  flows: [{ id: 'orders', name: 'Orders' }],
  nodes: [
    { id: 'erp-in', type: 'source', flow: 'orders', match: 'erp:*', x: 100, y: 100 },
    { id: 'keep', type: 'pass', flow: 'orders', x: 300, y: 100 },
  ],
  edges: [{ id: 'a', from: 'erp-in', to: 'keep' }],
};

async function sdkClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-mcp-live-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  return { isError: result.isError === true, value: JSON.parse(result.content[0].text) };
}

let service;
let viewer;
let operator;

before(async () => {
  if (skip) return;
  service = await startService(binary, { flow });
  viewer = await sdkClient(service.base, await tokenWithRole(service, 'viewer'));
  operator = await sdkClient(service.base, await tokenWithRole(service, 'operator'));
});

after(async () => {
  await viewer?.close();
  await operator?.close();
  await service?.stop();
});

test('an ingested record comes back with the samples the engine took of it', { skip }, async () => {
  const sent = await call(operator, 'send_ingest', {
    source: 'erp',
    id: 'o1',
    record: { qty: 3 },
    capture_debug: true,
  });
  assert.equal(sent.isError, false, JSON.stringify(sent.value));
  assert.equal(sent.value.http_status, 200);
  const capture = sent.value.debug;
  assert.ok(capture.count >= 1, JSON.stringify(capture));
  assert.equal(capture.count, capture.events.length);
  for (const event of capture.events) assert.equal(event.key, 'erp:o1');

  // Without capture_debug no samples come back.
  const plain = await call(operator, 'send_ingest', { source: 'erp', id: 'o2', record: { qty: 4 } });
  assert.equal(plain.isError, false, JSON.stringify(plain.value));
  assert.equal(plain.value.debug, undefined);

  const stats = await call(viewer, 'get_node_stats', { node_ids: ['erp-in', 'nope', 'nope'] });
  assert.equal(stats.isError, false, JSON.stringify(stats.value));
  assert.ok(stats.value.nodes['erp-in'].in >= 2, JSON.stringify(stats.value));
  assert.deepEqual(stats.value.unknown, ['nope']);
});

test('watch_debug refuses an empty target and returns a quiet window empty', { skip }, async () => {
  const refused = await call(viewer, 'watch_debug', {});
  assert.equal(refused.isError, true);
  assert.match(JSON.stringify(refused.value), /give `node_ids` \(see get_flow\) or `all: true`/);

  const quiet = await call(viewer, 'watch_debug', { all: true, seconds: 1 });
  assert.equal(quiet.isError, false, JSON.stringify(quiet.value));
  assert.equal(quiet.value.window_s, 1);
  assert.deepEqual(quiet.value.events, []);
});

test('get_status carries the flow the HTTP API shows', { skip }, async () => {
  const status = await call(viewer, 'get_status');
  assert.equal(status.isError, false, JSON.stringify(status.value));
  assert.deepEqual(status.value.mcp, { read_only: false });
  assert.equal(status.value.flow.nodes, 2);
  assert.equal(status.value.flow.edges, 1);
  const live = await service.api('GET', '/api/flow');
  assert.equal(live.status, 200, live.text);
  assert.deepEqual(status.value.flow.warnings, live.json.warnings);
});

test('the reconcile reports list answers as its route does', { skip }, async () => {
  const listed = await call(viewer, 'list_reconcile_reports', { limit: 5 });
  const route = await service.api('GET', '/api/reconcile/reports?limit=5');
  assert.equal(route.status, 200, route.text);
  assert.equal(listed.isError, false, JSON.stringify(listed.value));
  assert.deepEqual(listed.value, route.json);
  const tally = await call(viewer, 'ledger_tally', {});
  assert.equal(tally.isError, false, JSON.stringify(tally.value));
});
