// Go-live sign-off through the running service in a protected environment:
// the variables route refuses to switch a posting node to live until a
// request that one person filed (over MCP) is approved by another; the
// filer's fellow token, the shared configured token and the filer are
// refused, each with its audit row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const skip = binary ? false : 'KELM_LOOM names no kelm-loom binary';

const CONFIG = `
environment:
  name: prod
  protected: true
finance:
  go_live:
    approver_role: operator
`;

const FLOW = {
  flows: [{ id: 'main', name: 'Main' }],
  nodes: [
    { id: 'orders', type: 'source', flow: 'main', match: 'inject:orders' },
    { id: 'post', type: 'http', flow: 'main', label: 'Post to ERP', url: 'https://erp.example.com/orders', method: 'POST', mode: '${var:POST_MODE}' },
    { id: 'fixed', type: 'http', flow: 'main', url: 'https://erp-test.example.com/orders', method: 'POST', mode: 'sandbox_only' },
  ],
  edges: [
    { id: 'a', from: 'orders', to: 'post' },
    { id: 'b', from: 'orders', to: 'fixed' },
  ],
};

async function mcpClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-golive-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function tool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  return { isError: result.isError === true, value: JSON.parse(result.content[0].text) };
}

async function call(service, token, method, path, body) {
  const reply = await fetch(service.base + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, json: text ? JSON.parse(text) : null, text };
}

async function auditRows(service, action) {
  const r = await service.api('GET', `/api/audit?action=${encodeURIComponent(action)}`);
  assert.equal(r.status, 200, r.text);
  return r.json.entries;
}

let service;
const clients = [];

before(async () => {
  if (skip) return;
  service = await startService(binary, { config: CONFIG, flow: FLOW });
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  if (service) await service.stop();
});

test('a protected variable goes live only when a second person approves', { skip }, async () => {
  assert.equal((await service.api('PUT', '/api/vars/POST_MODE', { value: 'sandbox_only' })).status, 200);
  const refused = await service.api('PUT', '/api/vars/POST_MODE', { value: 'live' });
  assert.equal(refused.status, 409, refused.text);
  assert.equal(refused.json.code, 'go_live_required');

  // The editor's and the admin's tokens were both made with the service's
  // token: one person. The shift lead's token the admin made: another.
  const editorToken = await tokenWithRole(service, 'editor');
  const adminToken = await tokenWithRole(service, 'admin');
  const made = await call(service, adminToken, 'POST', '/api/auth/tokens', { name: 'shift-lead', role: 'operator' });
  assert.equal(made.status, 201, made.text);
  const editor = await mcpClient(service.base, editorToken);
  const legacy = await mcpClient(service.base, service.token);
  const lead = await mcpClient(service.base, made.json.token);
  clients.push(editor, legacy, lead);

  const before = await tool(editor, 'posting_status');
  assert.equal(before.isError, false, JSON.stringify(before.value));
  const post = before.value.nodes.find((n) => n.node === 'post');
  assert.deepEqual([post.gated, post.live, post.effective], [true, false, 'sandbox_only']);

  const filed = await tool(editor, 'request_go_live', { var: 'POST_MODE', value: 'live', reason: 'UAT run 42 passed' });
  assert.equal(filed.isError, false, JSON.stringify(filed.value));
  const id = filed.value.request.id;
  assert.equal(filed.value.request.status, 'pending');

  const refusals = [
    ['the filer', editor, 'second_approver_required'],
    ['the configured token', legacy, 'not_an_approver'],
  ];
  for (const [who, client, code] of refusals) {
    const out = await tool(client, 'approve_go_live', { id });
    assert.equal(out.isError, true, who);
    assert.equal(out.value.http_status, 403, who);
    assert.equal(out.value.code, code, who);
  }
  const sibling = await call(service, adminToken, 'POST', `/api/golive/requests/${id}/approve`, {});
  assert.equal(sibling.status, 403, sibling.text);
  assert.equal(sibling.json.code, 'second_approver_required');
  assert.equal((await service.api('PUT', '/api/vars/POST_MODE', { value: 'live' })).status, 409, 'still refused while it waits');

  const approved = await tool(lead, 'approve_go_live', { id, comment: 'checked with finance' });
  assert.equal(approved.isError, false, JSON.stringify(approved.value));
  assert.equal(approved.value.request.status, 'approved');
  assert.equal(approved.value.request.decided_by, 'shift-lead');
  const vars = await service.api('GET', '/api/vars');
  assert.equal(vars.json.vars.find((v) => v.name === 'POST_MODE').value, 'live');
  const put = await service.api('PUT', '/api/vars/POST_MODE', { value: 'live' });
  assert.equal(put.status, 200, put.text);

  const after = await tool(editor, 'posting_status');
  const now = after.value.nodes.find((n) => n.node === 'post');
  assert.deepEqual([now.live, now.unapproved_live, now.signed_off.id], [true, false, id]);

  // The audit rows: the filing and the four approvals, refused ones with
  // their reason, the one that went through with what it set.
  const [filing] = await auditRows(service, 'golive.request');
  assert.equal(filing.result, 'ok');
  assert.equal(filing.actor, 'e2e-editor');
  assert.deepEqual([filing.detail.via, filing.detail.var, filing.detail.value, filing.detail.request], ['mcp', 'POST_MODE', 'live', id]);
  const approvals = await auditRows(service, 'golive.approve');
  const ok = approvals.filter((r) => r.result === 'ok');
  assert.equal(ok.length, 1, JSON.stringify(approvals));
  assert.equal(ok[0].actor, 'shift-lead');
  assert.deepEqual([ok[0].detail.var, ok[0].detail.value, ok[0].detail.requested_by], ['POST_MODE', 'live', 'e2e-editor']);
  const failed = approvals.filter((r) => r.result !== 'ok');
  assert.equal(failed.length, 3, JSON.stringify(approvals));
  assert.ok(failed.some((r) => r.method !== 'MCP' && r.status === 403), JSON.stringify(failed));
});
