// tools/list and tools/call of the running service through the official SDK
// client, with tokens of every role: what each role is offered, with and
// without read-only, the refusals and their audit rows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const skip = binary ? false : 'KELM_LOOM names no kelm-loom binary';
const ROLES = ['viewer', 'operator', 'editor', 'admin'];
const CATALOGUE = JSON.parse(readFileSync(new URL('../data/mcp/tools_list.json', import.meta.url), 'utf8')).map(
  (t) => t.name,
);

async function sdkClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-mcp-tools-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function tokensOf(service) {
  const tokens = { admin: service.token };
  for (const role of ['viewer', 'operator', 'editor']) tokens[role] = await tokenWithRole(service, role);
  return tokens;
}

// The names listed, checked to keep catalogue order.
async function listed(client) {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, CATALOGUE.filter((n) => names.includes(n)));
  return names;
}

// The value of a tool result's one text item.
function valueOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.equal(result.structuredContent, undefined);
  return JSON.parse(result.content[0].text);
}

async function auditRows(service, action) {
  const r = await service.api('GET', `/api/audit?action=${encodeURIComponent(action)}`);
  assert.equal(r.status, 200, r.text);
  return r.json.entries.filter((row) => row.method === 'MCP');
}

let service;
let readOnly;
const tokens = {};
const readOnlyTokens = {};

before(async () => {
  if (skip) return;
  [service, readOnly] = await Promise.all([
    startService(binary),
    startService(binary, { connector: '  mcp:\n    read_only: true' }),
  ]);
  Object.assign(tokens, await tokensOf(service));
  Object.assign(readOnlyTokens, await tokensOf(readOnly));
});

after(async () => {
  await Promise.all([service?.stop(), readOnly?.stop()]);
});

test('each role lists its tools, fewer in read-only mode, in catalogue order', { skip }, async () => {
  const counts = { viewer: [62, 55], operator: [84, 56], editor: [103, 59], admin: [107, 61] };
  for (const role of ROLES) {
    const open = await sdkClient(service.base, tokens[role]);
    const names = await listed(open);
    assert.equal(names.length, counts[role][0], role);
    assert.ok(names.includes('get_draft'), role);
    await open.close();

    const shut = await sdkClient(readOnly.base, readOnlyTokens[role]);
    const few = await listed(shut);
    assert.equal(few.length, counts[role][1], `${role} read-only`);
    assert.ok(!few.includes('get_draft'), role);
    await shut.close();
  }
});

test('refusals: unknown names, read-only before the caller, the role text and its rows', { skip }, async () => {
  const viewer = await sdkClient(service.base, tokens.viewer);
  const unknown = await viewer.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.deepEqual(valueOf(unknown), { ok: false, error: 'unknown tool `no_such_tool`' });

  const deploy = await viewer.callTool({ name: 'deploy_flow', arguments: { flow: {}, if_version: 1 } });
  assert.equal(deploy.isError, true);
  assert.deepEqual(valueOf(deploy), {
    ok: false,
    error: '`deploy_flow` requires the editor role (you are viewer)',
    required_role: 'editor',
  });
  const config = await viewer.callTool({ name: 'get_config' });
  assert.equal(valueOf(config).required_role, 'admin');
  await viewer.close();

  const [denied] = await auditRows(service, 'flow.deploy');
  assert.equal(denied.result, 'denied');
  assert.equal(denied.actor, 'e2e-viewer');
  assert.equal(denied.path, '/mcp tools/call deploy_flow');
  assert.deepEqual(denied.detail, { via: 'mcp', tool: 'deploy_flow', required_role: 'editor' });
  const [access] = await auditRows(service, 'access.denied');
  assert.equal(access.path, '/mcp tools/call get_config');
  assert.deepEqual(access.detail, { via: 'mcp', tool: 'get_config', required_role: 'admin' });

  const shut = await sdkClient(readOnly.base, readOnlyTokens.viewer);
  const refused = await shut.callTool({ name: 'deploy_flow', arguments: {} });
  assert.deepEqual(valueOf(refused), {
    ok: false,
    error: '`deploy_flow` changes state and this connector is read-only (connector.mcp.read_only)',
  });
  const missing = await shut.callTool({ name: 'deploy_flows' });
  assert.deepEqual(valueOf(missing), { ok: false, error: 'unknown tool `deploy_flows`' });
  await shut.close();
  assert.deepEqual(await auditRows(readOnly, 'flow.deploy'), []);
});

test('an admitted call reaches the dispatcher and is audited when its tool is', { skip }, async () => {
  const editor = await sdkClient(service.base, tokens.editor);
  const missing = 'version 999 does not exist (never deployed, or pruned by versions.keep)';
  const result = await editor.callTool({ name: 'rollback', arguments: { number: 999 } });
  assert.equal(result.isError, true);
  assert.deepEqual(valueOf(result), { ok: false, error: missing, http_status: 404 });
  await editor.close();
  const [row] = await auditRows(service, 'flow.rollback');
  assert.equal(row.result, 'error');
  assert.equal(row.status, null);
  assert.deepEqual(row.detail, { via: 'mcp', tool: 'rollback', error: missing });
  assert.match(row.request_id, /./);
});
