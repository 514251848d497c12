// The MCP resources and the commissioning prompt of the running service
// through the official SDK client: the flow resource is the document
// GET /api/flow shows, before and after a deploy; every manual page is a
// resource; unknown resources and prompts are refused with their texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const skip = binary ? false : 'KELM_LOOM names no kelm-loom binary';

// The checklist by length and digest (2,875 bytes, thirteen lines).
const CHECKLIST = { bytes: 2875, sha256: 'e28a2e85c9bdced3027de3a614ae6c7815c93ae28b276226e89c816d1a4ec184' };

const FLOW = {
  flows: [{ id: 'main', name: 'Main' }],
  nodes: [
    { id: 'presses', type: 'source', flow: 'main', match: 'inject:*', x: 80, y: 120 },
    { id: 'live', type: 'sink', flow: 'main', sink: 'hub', x: 320, y: 120 },
  ],
  edges: [{ id: 'presses-live', from: 'presses', to: 'live' }],
};

async function sdkClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-mcp-resources-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function readFlow(client) {
  const read = await client.readResource({ uri: 'kelmloom://flow' });
  assert.equal(read.contents.length, 1);
  const [item] = read.contents;
  assert.equal(item.uri, 'kelmloom://flow');
  assert.equal(item.mimeType, 'application/json');
  assert.ok(item.text.startsWith('{\n  "'), item.text.slice(0, 40));
  return JSON.parse(item.text);
}

let service;
let viewer;

before(async () => {
  if (skip) return;
  service = await startService(binary, { flow: FLOW });
  viewer = await tokenWithRole(service, 'viewer');
});

after(async () => {
  if (service) await service.stop();
});

test('the flow resource is the deployed document, also after a deploy', { skip }, async () => {
  const agent = await sdkClient(service.base, viewer);
  const shown = await service.api('GET', '/api/flow');
  assert.equal(shown.status, 200, shown.text);
  assert.deepEqual(await readFlow(agent), shown.json.flow);

  const next = structuredClone(shown.json.flow);
  next.nodes.push({ id: 'store', type: 'sink', flow: 'main', sink: 'storage', x: 320, y: 240 });
  next.edges.push({ id: 'presses-store', from: 'presses', to: 'store' });
  const put = await service.api('PUT', '/api/flow', { flow: next, if_version: shown.json.version, message: 'add a store' });
  assert.equal(put.status, 200, put.text);
  const after = await service.api('GET', '/api/flow');
  const read = await readFlow(agent);
  assert.deepEqual(read, after.json.flow);
  assert.ok(read.nodes.some((n) => n.id === 'store'));
  await agent.close();
});

test('every manual page is a resource with its title', { skip }, async () => {
  const agent = await sdkClient(service.base, viewer);
  const { resources } = await agent.listResources();
  assert.equal(resources.length, 36);
  assert.deepEqual(resources[0], {
    uri: 'kelmloom://flow',
    name: 'flow',
    description: 'The deployed flow document (nodes, edges, flow tabs) as JSON.',
    mimeType: 'application/json',
  });
  const pages = resources.slice(1);
  assert.deepEqual(pages.map((r) => r.uri), [...pages.map((r) => r.uri)].sort());
  for (const r of pages) {
    assert.ok(r.uri.startsWith('kelmloom://docs/'), r.uri);
    assert.equal(r.mimeType, 'text/markdown');
    assert.deepEqual(Object.keys(r).sort(), ['description', 'mimeType', 'name', 'uri']);
  }
  const printers = pages.find((r) => r.uri === 'kelmloom://docs/printers');
  assert.equal(printers.name, 'Coding printers');
  const read = await agent.readResource({ uri: printers.uri });
  assert.equal(read.contents[0].mimeType, 'text/markdown');
  assert.ok(read.contents[0].text.startsWith('# Coding printers\n\n'), read.contents[0].text.slice(0, 40));

  for (const uri of ['kelmloom://docs/', 'kelmloom://docs/Printers', 'kelmloom://flow/']) {
    await assert.rejects(agent.readResource({ uri }), (e) => {
      assert.equal(e.code, -32002);
      assert.match(e.message, new RegExp(`unknown resource '${uri}' \\(try kelmloom://flow or kelmloom://docs/<page>\\)`));
      return true;
    });
  }
  await agent.close();
});

test('the commissioning prompt', { skip }, async () => {
  const agent = await sdkClient(service.base, viewer);
  const { prompts } = await agent.listPrompts();
  assert.deepEqual(prompts, [
    {
      name: 'commission_checklist',
      description:
        'Pre-client-deploy verification checklist: health, sources, routing, dry runs, printers, push delivery, backups.',
    },
  ]);
  const got = await agent.getPrompt({ name: 'commission_checklist' });
  assert.equal(got.messages.length, 1);
  assert.equal(got.messages[0].role, 'user');
  const { text } = got.messages[0].content;
  assert.equal(Buffer.byteLength(text), CHECKLIST.bytes);
  assert.equal(createHash('sha256').update(text).digest('hex'), CHECKLIST.sha256);
  await assert.rejects(agent.getPrompt({ name: 'Commission_checklist' }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /unknown prompt 'Commission_checklist'/);
    return true;
  });
  await agent.close();
});

test('the help and manual tools answer from the compiled-in texts', { skip }, async () => {
  const agent = await sdkClient(service.base, viewer);
  const call = async (name, args) => {
    const result = await agent.callTool({ name, arguments: args });
    return { error: result.isError === true, value: JSON.parse(result.content[0].text) };
  };
  const listing = await call('get_help', { kind: 'protocol' });
  assert.equal(listing.error, false, JSON.stringify(listing.value));
  assert.equal(listing.value.entries.length, 9);
  const modbus = await call('get_help', { id: 'source.modbus' });
  assert.equal(modbus.value.docs_page, 'sources');
  assert.ok(modbus.value.docs_url.endsWith('/docs/sources#modbus-and-ethernetip-notes'), modbus.value.docs_url);
  const section = await call('read_docs', { page: 'printers', section: 'zebra' });
  assert.equal(section.error, false, JSON.stringify(section.value));
  assert.ok(section.value.markdown.startsWith('## Zebra ZPL\n'), section.value.markdown.slice(0, 40));
  const missing = await call('read_docs', { page: 'nothing' });
  assert.equal(missing.error, true);
  assert.equal(missing.value.error, "no docs page 'nothing'");
  assert.equal(missing.value.pages.length, 35);
  await agent.close();
});
