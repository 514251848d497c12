// The flow and draft tools of the running service through the official SDK
// client: an agent reads the flow in summary, stages a node and an edge in
// its draft, checks and dry-runs it, deploys it, finds it live with
// positions from the layout, and rolls back to the version it started from.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const skip = binary ? false : 'KELM_LOOM names no kelm-loom binary';

async function sdkClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-mcp-flow-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The tool's value, and whether it was an error.
async function callTool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  return { error: result.isError === true, value: JSON.parse(result.content[0].text) };
}

// A press line's flow: an inject source, a filter and a hub sink.
const FLOW = {
  flows: [{ id: 'main', name: 'Main' }],
  nodes: [
    { id: 'presses', type: 'source', flow: 'main', match: 'inject:*', x: 80, y: 120 },
    { id: 'running', type: 'filter', flow: 'main', when: 'status.state == "running"', x: 320, y: 120 },
    { id: 'live', type: 'sink', flow: 'main', sink: 'hub', x: 560, y: 120 },
  ],
  edges: [
    { id: 'presses-running', from: 'presses', to: 'running' },
    { id: 'running-live', from: 'running', to: 'live' },
  ],
};

let service;
let editor;

before(async () => {
  if (skip) return;
  service = await startService(binary, { flow: FLOW });
  editor = await tokenWithRole(service, 'editor');
});

after(async () => {
  if (service) await service.stop();
});

test('an agent stages, checks, deploys and rolls back a flow change', { skip }, async () => {
  const agent = await sdkClient(service.base, editor);

  const read = await callTool(agent, 'get_flow', { summary: true });
  assert.equal(read.error, false, JSON.stringify(read.value));
  assert.equal(read.value.source, 'live');
  assert.equal(read.value.sample_record, undefined);
  const startVersion = read.value.version;
  const source = read.value.flow.nodes.find((n) => n.type === 'source');
  assert.equal(source.id, 'presses');
  assert.deepEqual(read.value.flow.edges, ['presses > running', 'running > live']);
  const before = read.value.flow.nodes.length;

  const staged = await callTool(agent, 'upsert_nodes', {
    nodes: [{ id: 'agent_t1', type: 'transform', script: 'function transform(record) { return record; }' }],
  });
  assert.equal(staged.error, false, JSON.stringify(staged.value));
  assert.deepEqual(staged.value.created, ['agent_t1']);
  assert.equal(staged.value.ops, 1);
  assert.equal(staged.value.base_version, startVersion);

  const wired = await callTool(agent, 'connect', { chain: ['running', 'agent_t1'] });
  assert.equal(wired.error, false, JSON.stringify(wired.value));
  assert.deepEqual(wired.value.edges_added, ['e-running-agent_t1']);

  const checked = await callTool(agent, 'validate_flow');
  assert.equal(checked.error, false, JSON.stringify(checked.value));
  assert.equal(checked.value.flow_source, 'draft');
  assert.equal(checked.value.ok, true, JSON.stringify(checked.value.errors));

  const record = {
    source: 'inject',
    timestamp: new Date().toISOString(),
    machine: { id: 'press1' },
    status: { state: 'running' },
  };
  const dry = await callTool(agent, 'test_flow', { source_node: source.id, record });
  assert.equal(dry.value.flow_source, 'draft', JSON.stringify(dry.value));
  assert.ok(dry.value.steps.some((s) => s.node_id === 'agent_t1'), JSON.stringify(dry.value));

  const deployed = await callTool(agent, 'deploy_draft', { message: 'agent adds a transform' });
  assert.equal(deployed.error, false, JSON.stringify(deployed.value));
  assert.equal(deployed.value.deployed_from, 'draft');
  assert.equal(deployed.value.version, startVersion + 1);

  const live = await callTool(agent, 'get_flow');
  assert.equal(live.value.version, startVersion + 1);
  const node = live.value.flow.nodes.find((n) => n.id === 'agent_t1');
  assert.equal(typeof node.x, 'number');
  assert.equal(typeof node.y, 'number');
  assert.deepEqual((await callTool(agent, 'get_draft')).value, { exists: false });

  const back = await callTool(agent, 'rollback', { number: startVersion, if_version: startVersion + 1 });
  assert.equal(back.error, false, JSON.stringify(back.value));
  assert.equal(back.value.rolled_back_from, startVersion);
  const after = await callTool(agent, 'get_flow', { summary: true });
  assert.equal(after.value.version, startVersion + 2);
  assert.equal(after.value.flow.nodes.length, before);
  assert.ok(!after.value.flow.nodes.some((n) => n.id === 'agent_t1'));

  const stale = await callTool(agent, 'rollback', { number: startVersion, if_version: startVersion });
  assert.equal(stale.error, true);
  assert.equal(stale.value.http_status, 409);
  assert.match(stale.value.hint, /^the live flow changed after you read it/);
  await agent.close();
});
