// The printer and line-assurance tools of the running service through the
// SDK client, against a ZPL label printer emulator on loopback: a job run by
// hand reaches the printer with the driver's bytes and the job log, a lot a
// flow printed is recalled in its three forms, scans are judged, the roles
// and audit rows of the job tool, and a service with line assurance off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';

const binary = process.env.KELM_LOOM;
const emulatorBinary = process.env.KELM_ZPL_PRINTER;
const skip = binary && emulatorBinary ? false : 'KELM_LOOM or KELM_ZPL_PRINTER names no binary';
const NOT_RUNNING =
  'line assurance is not running (printers need a job log, and `assurance.enabled` must not be false)';

// The emulator answers each "jobs" line with the jobs it took, in order.
async function startPrinter() {
  const child = spawn(emulatorBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  const port = Number(/^port (\d+)$/.exec(first.value)[1]);
  return {
    port,
    jobs: async () => {
      child.stdin.write('jobs\n');
      return JSON.parse((await lines.next()).value);
    },
    stop: () => child.stdin.end(),
  };
}

async function sdkClient(base, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kelm-mcp-printer-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

function valueOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  return { isError: result.isError === true, value: valueOf(result) };
}

async function auditRows(service, action) {
  const r = await service.api('GET', `/api/audit?action=${encodeURIComponent(action)}`);
  assert.equal(r.status, 200, r.text);
  return r.json.entries.filter((row) => row.method === 'MCP');
}

const printersSection = (port) =>
  `\nprinters:\n  - id: z1\n    line: L1\n    protocol: zebra\n    transport: {kind: tcp, host: 127.0.0.1, port: ${port}}\n`;

let printer;
// The emulator serves one connection at a time: each service gets its own.
let offPrinter;
let service;
let off;
const tokens = {};

before(async () => {
  if (skip) return;
  [printer, offPrinter] = await Promise.all([startPrinter(), startPrinter()]);
  [service, off] = await Promise.all([
    startService(binary, { config: `${printersSection(printer.port)}assurance:\n  timezone: UTC\n  status_poll_secs: 0\n` }),
    startService(binary, {
      config: `${printersSection(offPrinter.port)}assurance:\n  enabled: false\n`,
      connector: '  mcp:\n    read_only: true',
    }),
  ]);
  for (const role of ['viewer', 'operator']) tokens[role] = await tokenWithRole(service, role);
  tokens.offViewer = await tokenWithRole(off, 'viewer');
});

after(async () => {
  await Promise.all([service?.stop(), off?.stop()]);
  printer?.stop();
  offPrinter?.stop();
});

test('a job run by hand reaches the printer, the job log and the job search', { skip }, async () => {
  const operator = await sdkClient(service.base, tokens.operator);
  const nothing = await call(operator, 'run_printer_job', { id: 'z1', fields: {}, message: null });
  assert.deepEqual(nothing, {
    isError: true,
    value: { ok: false, error: 'nothing to do: give `message`, `fields` and/or `counter`' },
  });
  assert.deepEqual(await printer.jobs(), []);

  const job = await call(operator, 'run_printer_job', { id: 'z1', message: 'SHIPLBL', fields: { 1: 'SO-1001' } });
  assert.equal(job.isError, false, JSON.stringify(job.value));
  assert.equal(job.value.ok, true);
  const logId = job.value.result.log_id;
  assert.deepEqual(await printer.jobs(), ['^XA^XFE:SHIPLBL.ZPL^FS^FN1^FDSO-1001^FS^PQ1^XZ']);

  const logged = await call(operator, 'printer_jobs', { printer: 'z1' });
  assert.equal(logged.value.jobs[0].id, logId);
  assert.equal(logged.value.jobs[0].message, 'SHIPLBL');
  const traced = await call(operator, 'traceability_jobs', { printer: ' z1 ' });
  assert.equal(traced.value.count, traced.value.jobs.length);
  assert.deepEqual(
    traced.value.jobs.map((j) => j.id),
    [logId],
  );
  await operator.close();

  const rows = await auditRows(service, 'printer.job');
  assert.deepEqual(
    rows.map((r) => [r.actor, r.result, r.path]).sort(),
    [
      ['e2e-operator', 'error', '/mcp tools/call run_printer_job'],
      ['e2e-operator', 'ok', '/mcp tools/call run_printer_job'],
    ],
  );
});

test('a viewer may not run a job, and the refusal is audited', { skip }, async () => {
  const viewer = await sdkClient(service.base, tokens.viewer);
  const refused = await call(viewer, 'run_printer_job', { id: 'z1', counter: 'reset' });
  assert.deepEqual(refused, {
    isError: true,
    value: {
      ok: false,
      error: '`run_printer_job` requires the operator role (you are viewer)',
      required_role: 'operator',
    },
  });
  await viewer.close();
  const denied = (await auditRows(service, 'printer.job')).filter((r) => r.result === 'denied');
  assert.equal(denied.length, 1);
  assert.equal(denied[0].actor, 'e2e-viewer');
  assert.deepEqual(denied[0].detail, { via: 'mcp', tool: 'run_printer_job', required_role: 'operator' });
});

test('printer definitions: the id rule of upsert and a missing printer', { skip }, async () => {
  const admin = await sdkClient(service.base, service.token);
  const def = { protocol: 'zebra', transport: { kind: 'tcp', host: '127.0.0.1', port: printer.port } };
  const other = await call(admin, 'upsert_printer', { id: 'z2', config: { ...def, id: 'z9' } });
  assert.deepEqual(other, {
    isError: true,
    value: { ok: false, error: "body id 'z9' does not match the path id 'z2'", http_status: 400 },
  });
  const stored = await call(admin, 'upsert_printer', { id: 'z2', config: def });
  assert.equal(stored.isError, false, JSON.stringify(stored.value));
  assert.equal((await call(admin, 'get_printer', { id: 'z2' })).isError, false);
  assert.deepEqual(await call(admin, 'get_printer', { id: 'nope' }), {
    isError: true,
    value: { ok: false, error: "no printer 'nope'", http_status: 404 },
  });
  await admin.close();
});

test('a lot a flow printed is recalled as json, csv and html; scans are judged', { skip }, async () => {
  const flow = {
    flows: [{ id: 'labels', name: 'Labels' }],
    nodes: [
      { id: 'src', type: 'source', match: 'erp:labels' },
      { id: 'print', type: 'printer', printer: 'z1', message: 'SHIPLBL', fields: { 1: 'SO-2' }, lot: 'LOT-7' },
      { id: 'keep', type: 'sink', sink: 'hub' },
    ],
    edges: [
      { id: 'e1', from: 'src', to: 'print' },
      { id: 'e2', from: 'print', to: 'keep' },
    ],
  };
  const deployed = await service.api('PUT', '/api/flow', { flow });
  assert.equal(deployed.status, 200, deployed.text);
  const before = (await printer.jobs()).length;
  await service.api('POST', '/api/ingest/erp/labels', { qty: 1 });
  assert.equal((await printer.jobs()).length, before + 1);

  const viewer = await sdkClient(service.base, tokens.viewer);
  const asJson = await call(viewer, 'lot_recall', { lot: 'LOT-7' });
  assert.equal(asJson.isError, false, JSON.stringify(asJson.value));
  assert.equal(asJson.value.summary.jobs, 1);
  assert.equal(asJson.value.jobs[0].lot, 'LOT-7');
  const csv = await call(viewer, 'lot_recall', { lot: 'LOT-7', format: 'csv' });
  assert.equal(csv.value.content_type, 'text/csv');
  assert.equal(csv.value.key, 'LOT-7');
  assert.equal(csv.value.body.split('\r\n').length, 3, csv.value.body);
  const html = await call(viewer, 'lot_recall', { lot: 'LOT-7', format: 'html' });
  assert.equal(html.value.content_type, 'text/html');
  assert.match(html.value.body, /LOT-7/);
  assert.deepEqual(await call(viewer, 'lot_recall', { lot: 'LOT-7', format: 'CSV' }), {
    isError: true,
    value: { ok: false, error: "format must be json, csv or html, not 'CSV'" },
  });
  const lots = await call(viewer, 'list_lots');
  assert.deepEqual(
    lots.value.lots.map((l) => l.lot),
    ['LOT-7'],
  );
  await viewer.close();

  const operator = await sdkClient(service.base, tokens.operator);
  const scan = await call(operator, 'report_scan', { code: 'NOBODY-PRINTED-THIS', line: ' L1 ' });
  assert.deepEqual(scan, { isError: false, value: { result: 'unexpected' } });
  const board = await call(operator, 'line_board', { line: 'L1' });
  assert.deepEqual(
    board.value.lines.map((l) => l.line),
    ['L1'],
  );
  const report = await call(operator, 'line_report', { format: 'csv' });
  assert.equal(report.value.content_type, 'text/csv');
  await operator.close();
});

test('with line assurance off every assurance tool answers so, and read-only keeps the status query', { skip }, async () => {
  const admin = await sdkClient(off.base, off.token);
  const { tools } = await admin.listTools();
  const names = tools.map((t) => t.name);
  assert.ok(names.includes('printer_status'));
  assert.ok(!names.includes('run_printer_job'));
  const viewer = await sdkClient(off.base, tokens.offViewer);
  for (const [name, args] of [
    ['traceability_jobs', {}],
    ['list_lots', {}],
    ['lot_recall', { lot: 'LOT-7', format: 'CSV' }],
    ['line_board', {}],
    ['line_report', {}],
  ]) {
    assert.deepEqual(await call(viewer, name, args), { isError: true, value: { ok: false, error: NOT_RUNNING } }, name);
  }
  await viewer.close();
  assert.deepEqual(await call(admin, 'report_scan', { code: 'X' }), {
    isError: true,
    value: { ok: false, error: '`report_scan` changes state and this connector is read-only (connector.mcp.read_only)' },
  });
  const status = await call(admin, 'printer_status', { id: 'z1' });
  assert.equal(status.isError, false, JSON.stringify(status.value));
  assert.equal(status.value.status.state, 'ready');
  await admin.close();
});
