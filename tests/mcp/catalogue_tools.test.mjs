// The catalogue tools of the running service through the official SDK
// client: the stores start-up installs (event catalogue, lookups, insight)
// reached by the tools, and the tool answering as the HTTP route does.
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
  const client = new Client({ name: 'kelm-mcp-catalogue-test', version: '1.0.0' });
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
let editor;

before(async () => {
  if (skip) return;
  service = await startService(binary);
  viewer = await sdkClient(service.base, await tokenWithRole(service, 'viewer'));
  editor = await sdkClient(service.base, await tokenWithRole(service, 'editor'));
});

after(async () => {
  await viewer?.close();
  await editor?.close();
  await service?.stop();
});

test('a lookup table made, imported in a dry run, then applied', { skip }, async () => {
  const kind = await call(editor, 'upsert_lookup_table', { name: 'outlets', kind: 'Codelist' });
  assert.equal(kind.isError, true);
  assert.deepEqual(kind.value, { ok: false, error: 'unknown variant `Codelist`, expected `codelist` or `xref`' });

  const made = await call(editor, 'upsert_lookup_table', { name: 'outlets', kind: 'codelist', columns: ['name'] });
  assert.equal(made.isError, false, JSON.stringify(made.value));
  const csv = 'key,name\nO1,North\nO2,South\n';
  const dry = await call(editor, 'import_lookup_csv', { table: 'outlets', csv });
  assert.equal(dry.isError, false, JSON.stringify(dry.value));
  assert.equal(dry.value.dry_run, true);
  assert.equal(dry.value.created, 2);
  assert.equal((await call(viewer, 'get_lookup_entries', { table: 'outlets' })).value.total, 0);

  await call(editor, 'import_lookup_csv', { table: 'outlets', csv, dry_run: false });
  const route = await service.api('GET', '/api/lookups/outlets/entries');
  const tool = await call(viewer, 'get_lookup_entries', { table: 'outlets' });
  assert.equal(tool.value.total, 2);
  assert.deepEqual(tool.value, route.json);
  assert.deepEqual((await call(viewer, 'resolve_lookup', { table: 'outlets', key: 'O2' })).value, {
    found: true,
    values: { name: 'South' },
  });
});

test('events, reports, SIEM and examples as a viewer', { skip }, async () => {
  const events = await call(viewer, 'list_event_types');
  assert.equal(events.isError, false);
  assert.deepEqual(events.value, (await service.api('GET', '/api/events')).json);

  const month = await call(viewer, 'get_monthly_report', { month: '2026-13', format: 'xml' });
  assert.equal(month.isError, true);
  assert.equal(month.value.http_status, 400);
  assert.equal(month.value.error, 'month must be YYYY-MM');
  const csv = await call(viewer, 'get_monthly_report', { month: '2026-01', format: 'csv' });
  assert.equal(csv.value.part, 'flows');
  assert.equal(csv.value.content_type, 'text/csv');

  assert.deepEqual((await call(viewer, 'siem_status', { extra: 1 })).value, (await service.api('GET', '/api/siem/status')).json);
  const plant = await call(viewer, 'list_examples', { audience: 'PLANT' });
  assert.equal(plant.isError, false);
  assert.ok(Array.isArray(plant.value.examples));
  assert.deepEqual((await call(viewer, 'mock_calls', { service: 'none' })).value, { calls: [] });
});

test('a WSDL URL off the allowlist is refused as the route refuses it', { skip }, async () => {
  const url = 'http://192.0.2.10/orders?wsdl';
  const route = await service.api('POST', '/api/soap/wsdl', { url });
  const tool = await call(editor, 'import_wsdl', { url });
  assert.equal(tool.isError, true);
  assert.equal(route.status, 422);
  assert.deepEqual(tool.value, { ...route.json, http_status: 422 });
});
