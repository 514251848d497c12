// A client commissioning the plant fixture through the official SDK client:
// the workflow the server's instructions describe, from status to a record
// seen at every node and the label it printed; the checklist prompt's tools
// all offered; drafts that stay with their caller; and a large event log
// cut by the output cap into valid JSON.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { EVENT_TYPE, call, sdkClient, startPlant } from './plant_fixture.mjs';
import { TOOL_TABLE } from './tool_table.mjs';

const skip = process.env.KELM_LOOM && process.env.KELM_ZPL_PRINTER ? false : 'KELM_LOOM or KELM_ZPL_PRINTER names no binary';
const started = Date.now();
const CAP = 49152;

let plant;

before(async () => {
  if (skip) return;
  plant = await startPlant();
});

after(async () => {
  await plant?.stop();
  console.log(`commissioning: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

// One tools/call without an MCP session, as revision 2026-07-28 allows.
async function sessionless(token, name, args = {}) {
  const reply = await fetch(`${plant.service.base}/mcp`, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
    },
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'tools/call',
      params: {
        name,
        arguments: args,
        _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} },
      },
    }),
  });
  assert.equal(reply.status, 200);
  assert.equal(reply.headers.get('mcp-session-id'), null);
  const { result } = await reply.json();
  return { isError: result.isError === true, value: JSON.parse(result.content[0].text) };
}

test('the instructions workflow, from status to a printed label seen at every node', { skip }, async () => {
  const editor = await sdkClient(plant.service.base, plant.tokens.editor);
  assert.match(editor.getInstructions(), /Workflow: get_status/);

  const status = await call(editor, 'get_status');
  assert.equal(status.isError, false, status.text);
  const summary = await call(editor, 'get_flow', { summary: true });
  assert.equal(summary.isError, false, summary.text);

  const stamp = { id: 'stamp', type: 'transform', flow: 'main', backend: 'js', script: 'function transform(r) { r.stamped = true; return r; }' };
  const copy = { id: 'copy', type: 'event', flow: 'main', event_type: EVENT_TYPE.name };
  const stored = { id: 'stored', type: 'sink', flow: 'main', sink: 'storage' };
  const staged = await call(editor, 'upsert_nodes', { nodes: [stamp, copy, stored] });
  assert.equal(staged.isError, false, staged.text);
  const wired = await call(editor, 'connect', { chain: ['shape', 'stamp', 'copy', 'stored'] });
  assert.equal(wired.isError, false, wired.text);
  const checked = await call(editor, 'validate_flow');
  assert.equal(checked.isError, false, checked.text);
  assert.deepEqual(checked.value.errors ?? [], [], checked.text);

  const record = { order: 'SO-77', qty: 4, plant: 'P1' };
  for (const source of plant.flow.nodes.filter((n) => n.type === 'source')) {
    const dry = await call(editor, 'test_flow', { source_node: source.id, record });
    assert.equal(dry.isError, false, `${source.id}: ${dry.text}`);
  }
  const dry = await call(editor, 'test_flow', { source_node: 'orders', record });
  assert.deepEqual(
    dry.value.steps.filter((s) => s.status !== 'ok'),
    [],
    dry.text,
  );
  assert.ok(JSON.stringify(dry.value.sink_effects).includes('z1'), dry.text);
  const before = (await plant.printer.jobs()).length;
  assert.equal(before, 0, 'a dry run prints nothing');

  const deployed = await call(editor, 'deploy_draft', { message: 'stamp the orders' });
  assert.equal(deployed.isError, false, deployed.text);
  const stats = await call(editor, 'get_node_stats', { node_ids: ['stamp'] });
  assert.equal(stats.isError, false, stats.text);

  const operator = await sdkClient(plant.service.base, plant.tokens.operator);
  // The watch waits for the two events the ingest below causes at the new node.
  const watching = call(editor, 'watch_debug', { node_ids: ['stamp'], max_events: 2, seconds: 30 });
  const sent = await call(operator, 'send_ingest', { source: 'erp', id: 'orders', record, capture_debug: true });
  assert.equal(sent.isError, false, sent.text);
  assert.equal(sent.value.result, 'done', sent.text);
  const seen = new Set(sent.value.debug.events.map((e) => e.node_id));
  for (const node of ['orders', 'shape', 'plant', 'label', 'book', 'wrap', 'check', 'keep', 'stamp', 'copy', 'stored']) {
    assert.ok(seen.has(node), `${node} not in ${[...seen]}`);
  }
  assert.equal(sent.value.printers.length, 1, sent.text);
  assert.equal(sent.value.printers[0].printer_id, 'z1', sent.text);
  assert.deepEqual(await plant.printer.jobs(), ['^XA^XFE:SHIPLBL.ZPL^FS^FN1^FDSO-77^FS^PQ1^XZ']);
  const watched = await watching;
  assert.equal(watched.isError, false, watched.text);
  assert.deepEqual(
    watched.value.events.map((e) => [e.node_id, e.phase, e.payload.order, e.payload.stamped]),
    [
      ['stamp', 'in', 'SO-77', undefined],
      ['stamp', 'out', 'SO-77', true],
    ],
    watched.text,
  );
  await Promise.all([editor.close(), operator.close()]);
});

test('the checklist prompt names only tools the admin is offered', { skip }, async () => {
  const admin = await sdkClient(plant.service.base, plant.tokens.admin);
  const { messages } = await admin.getPrompt({ name: 'commission_checklist' });
  const text = messages[0].content.text;
  const { tools } = await admin.listTools();
  const offered = new Set(tools.map((t) => t.name));
  const named = TOOL_TABLE.map((r) => r.name).filter((n) => new RegExp(`\\b${n}\\b`).test(text));
  assert.ok(named.length >= 15, named.join(' '));
  for (const name of named) assert.ok(offered.has(name), name);
  await admin.close();
});

test('drafts stay with their caller: sessions apart, one caller without a session shares one', { skip }, async () => {
  const second = await (async () => {
    const made = await plant.service.api('POST', '/api/auth/tokens', { name: 'e2e-editor-two', role: 'editor' });
    assert.equal(made.status, 201, made.text);
    return made.json.token;
  })();
  const mine = await sdkClient(plant.service.base, plant.tokens.editor);
  const theirs = await sdkClient(plant.service.base, second);
  const node = (id) => ({ id, type: 'transform', flow: 'main', backend: 'js', script: 'function transform(r) { return r; }' });
  assert.equal((await call(mine, 'upsert_nodes', { nodes: [node('only_mine')] })).isError, false);
  assert.equal((await call(theirs, 'upsert_nodes', { nodes: [node('only_theirs')] })).isError, false);
  // The nodes a draft adds to the live flow.
  const added = (value) => (value.exists ? value.diff.nodes_added : []);
  const ids = async (client) => added((await call(client, 'get_draft')).value);
  assert.ok((await ids(mine)).includes('only_mine'));
  assert.ok(!(await ids(mine)).includes('only_theirs'));
  assert.ok(!(await ids(theirs)).includes('only_mine'));

  // Without a session: the same caller's two clients see one draft, another caller not.
  const viewer = plant.tokens.viewer;
  assert.equal((await sessionless(plant.tokens.editor, 'upsert_nodes', { nodes: [node('no_session')] })).isError, false);
  const again = await sessionless(plant.tokens.editor, 'get_draft');
  assert.deepEqual(added(again.value), ['no_session'], JSON.stringify(again.value));
  assert.deepEqual(added((await sessionless(viewer, 'get_draft')).value), []);
  assert.ok(!(await ids(mine)).includes('no_session'));
  await Promise.all([mine.close(), theirs.close()]);
});

test('a large event log comes back cut by the output cap, as valid JSON', { skip }, async () => {
  const notes = 'n'.repeat(2048);
  for (let k = 0; k < 40; ++k) {
    const r = await plant.service.api('POST', '/api/ingest/erp/orders', { order: `BULK-${k}`, qty: 1, plant: 'P1', notes });
    assert.ok(r.status < 300, r.text);
  }
  const viewer = await sdkClient(plant.service.base, plant.tokens.viewer);
  const result = await viewer.callTool({ name: 'event_log', arguments: { type: 'plant.order.created', limit: 500 } });
  const text = result.content[0].text;
  assert.ok(Buffer.byteLength(text) <= CAP, `${Buffer.byteLength(text)} bytes`);
  const value = JSON.parse(text);
  assert.equal(result.isError, false);
  if (value.preview !== undefined) {
    assert.deepEqual(Object.keys(value), ['hint', 'preview', 'total_bytes', 'truncated']);
    assert.ok(value.total_bytes > CAP);
  } else {
    assert.equal(value.truncated, true, text.slice(0, 200));
    assert.ok(value.truncation.length > 0);
    const [first] = value.truncation;
    assert.equal(first.path, 'events');
    assert.ok(first.total >= 40, JSON.stringify(first));
    assert.equal(first.shown, Math.floor(first.total / 2));
    assert.equal(value.events.length, value.truncation.at(-1).shown);
  }
  await viewer.close();
});
