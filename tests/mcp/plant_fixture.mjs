// A plant in miniature for the whole-surface MCP tests: one running service
// with a flow that exercises every kind of tool (an inject and an ingest
// source, a transform, a failing node, a printer, an approval, ledger and
// reconcile nodes behind a schedule, event, validate and lookup nodes) and
// the real peers its tools reach: a ZPL label printer emulator, the SOAP
// service (WSDL), the SSH server (SFTP), a package catalogue and a push
// receiver on loopback. Each test file starts its own.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, tokenWithRole } from '../harness/service.mjs';
import { startAll, stopAll } from '../harness/stops.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const run = promisify(execFile);

export const ROLES = ['viewer', 'operator', 'editor', 'admin'];
export const PACKAGE = 'com.acme.plant-pack';

// An SDK client over streamable HTTP with the caller's bearer token.
export async function sdkClient(base, token, name = 'kelm-mcp-acceptance') {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// A tool result's one text item, parsed; its text kept for the cap checks.
export function valueOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.equal(result.structuredContent, undefined);
  return JSON.parse(result.content[0].text);
}

export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  return { isError: result.isError === true, value: valueOf(result), text: result.content[0].text };
}

export async function auditRows(service, query) {
  const r = await service.api('GET', `/api/audit?${query}&limit=1000`);
  assert.equal(r.status, 200, r.text);
  return r.json.entries.filter((row) => row.method === 'MCP');
}

// The label printer emulator; "jobs" answers with the jobs it took.
export async function startPrinter() {
  const child = spawn(process.env.KELM_ZPL_PRINTER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  // A program that cannot run fails this start, not the whole test process
  // (whose peers would then never be stopped).
  const unstarted = new Promise((_, reject) => child.once('error', reject));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await Promise.race([lines.next(), unstarted]);
  const said = /^port (\d+)$/.exec(first.value ?? '');
  if (!said) {
    child.kill();
    throw new Error(`the printer emulator did not start: ${JSON.stringify(first.value)}`);
  }
  const port = Number(said[1]);
  return {
    port,
    jobs: async () => {
      child.stdin.write('jobs\n');
      return JSON.parse((await lines.next()).value);
    },
    stop: () => child.stdin.end(),
  };
}

// scripts/peers/<name>.sh start: its KEY=VALUE lines, and stop.
async function startPeer(script, dirKey) {
  const path = join(ROOT, 'scripts/peers', script);
  const { stdout } = await run(path, ['start']);
  const env = Object.fromEntries(
    stdout
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  return { env, stop: () => run(path, ['stop', env[dirKey]]) };
}

// A loopback HTTP server answering from `answer(req, body)`; it keeps what it was sent.
function startHttp(answer) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, body });
      const [status, text, type = 'application/json'] = answer(req, body);
      res.writeHead(status, { 'Content-Type': type });
      res.end(text);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, seen, stop: () => server.close() }),
    ),
  );
}

// A package file made by the built program's own package command.
async function packFile(dir) {
  const pkg = join(dir, 'pkg');
  mkdirSync(join(pkg, 'subflows'), { recursive: true });
  writeFileSync(
    join(pkg, 'manifest.json'),
    JSON.stringify({
      name: PACKAGE,
      version: '1.0.0',
      title: 'Plant pack',
      description: 'A pass-through sub-flow.',
      author: 'Acme',
      license: 'MIT',
      requires: '2.0.0',
    }),
  );
  writeFileSync(
    join(pkg, 'subflows/pass.json'),
    JSON.stringify({
      title: 'Pass',
      description: 'Passes records on.',
      nodes: [
        { id: 'in', type: 'subflow_in' },
        { id: 'out', type: 'subflow_out' },
      ],
      edges: [{ from: 'in', to: 'out' }],
    }),
  );
  const file = join(dir, 'pack.kelmpkg.json');
  await run(process.env.KELM_LOOM, ['package', 'pack', pkg, '-o', file]);
  return readFileSync(file, 'utf8');
}

export const EVENT_TYPE = {
  name: 'plant.order.created',
  description: 'An order the plant accepted.',
  owner: 'plant-team',
  schema: { type: 'object', required: ['order'], properties: { order: { type: 'string' }, qty: { type: 'integer' } } },
};

// The fixture flow: every record of erp:orders is shaped, enriched from the
// plants code list, printed, booked in the ledger, wrapped as a business
// event, checked and stored; erp:large waits for an approval; the press's
// machine data is pushed, the broken node fails whatever reaches it.
export function plantFlow(extra = {}) {
  const nodes = [
    { id: 'orders', type: 'source', flow: 'main', match: 'erp:orders' },
    { id: 'manual', type: 'source', flow: 'main', match: 'inject:manual' },
    { id: 'press', type: 'source', flow: 'main', match: 'inject:press' },
    { id: 'faulty', type: 'source', flow: 'main', match: 'erp:faulty' },
    { id: 'shape', type: 'transform', flow: 'main', backend: 'js', script: 'function transform(r) { r.shaped = true; return r; }' },
    { id: 'plant', type: 'lookup', flow: 'main', table: 'plants', key: '${plant}', into: 'plant_name' },
    { id: 'wrap', type: 'event', flow: 'main', event_type: EVENT_TYPE.name },
    { id: 'check', type: 'validate', flow: 'main', schema: EVENT_TYPE.name },
    { id: 'label', type: 'printer', flow: 'main', printer: 'z1', message: 'SHIPLBL', fields: { 1: '${order}' }, lot: 'LOT-${order}' },
    { id: 'book', type: 'ledger', flow: 'main', ledger: 'orders', side: 'erp', key: '${order}', amount: 'qty' },
    { id: 'large', type: 'source', flow: 'main', match: 'erp:large' },
    { id: 'big', type: 'approve', flow: 'main', role: 'operator', timeout: '2d' },
    { id: 'held', type: 'sink', flow: 'main', sink: 'hub' },
    { id: 'keep', type: 'sink', flow: 'main', sink: 'storage' },
    { id: 'outbox', type: 'sink', flow: 'main', sink: 'push' },
    { id: 'broken', type: 'transform', flow: 'main', backend: 'js', on_error: 'fail', script: 'function transform(r) { throw new Error("always broken"); }' },
    { id: 'nightly', type: 'source', flow: 'main', match: 'schedule:nightly', cron: '0 3 * * *', payload: {} },
    { id: 'tally', type: 'reconcile', flow: 'main', name: 'orders', left: { ledger: 'orders', side: 'erp' }, right: { ledger: 'orders', side: 'bank' } },
    { id: 'report', type: 'sink', flow: 'main', sink: 'storage' },
    ...(extra.nodes ?? []),
  ];
  const wire = (from, to) => ({ id: `${from}-${to}`, from, to });
  return {
    flows: [{ id: 'main', name: 'Main' }],
    nodes,
    edges: [
      wire('orders', 'shape'),
      wire('shape', 'plant'),
      wire('plant', 'label'),
      wire('label', 'book'),
      wire('book', 'wrap'),
      wire('large', 'big'),
      wire('big', 'held'),
      wire('wrap', 'check'),
      wire('check', 'keep'),
      wire('press', 'outbox'),
      wire('manual', 'broken'),
      wire('faulty', 'broken'),
      wire('nightly', 'tally'),
      wire('tally', 'report'),
      ...(extra.edges ?? []),
    ],
  };
}

// Starts the peers and the service, fills the catalogues the flow reads,
// deploys it and makes a named token of every role. `readOnly` starts the
// service with connector.mcp.read_only.
export async function startPlant(options = {}) {
  const started = [];
  try {
    return await plantOn(started, options);
  } catch (e) {
    // A fixture that could not start leaves no peer running behind it.
    await stopAll(started).catch(() => {});
    throw e;
  }
}

async function plantOn(started, { readOnly = false }) {
  const dir = mkdtempSync(join(tmpdir(), 'kelm-mcp-plant-'));
  started.push(() => rmSync(dir, { recursive: true, force: true }));
  const bundle = await packFile(dir);
  const sha = createHash('sha256').update(bundle).digest('hex');
  const catalogue = await startHttp((req) => {
    if (req.url === '/api/packages')
      return [200, JSON.stringify({ packages: [{ name: PACKAGE, version: '1.0.0', versions: [{ version: '1.0.0', sha256: sha, download: 'files/1.0.0.json' }] }] })];
    if (req.url === '/api/files/1.0.0.json') return [200, bundle];
    return [404, ''];
  });
  started.push(() => catalogue.stop());
  // Refuses every record: each one becomes a push dead letter.
  const push = await startHttp(() => [422, '{"error":"refused by the receiver"}']);
  started.push(() => push.stop());
  const [printer, soap, sshd] = await startAll(started, [startPrinter, () => startPeer('soap.sh', 'SOAP_PEER_DIR'), () => startPeer('sshd.sh', 'SSHD_PEER_DIR')]);
  writeFileSync(join(sshd.env.SSHD_PEER_FILES, 'orders.csv'), 'order,qty\nSO-9,2\n');

  const config = [
    'printers:',
    '  - id: z1',
    '    line: L1',
    '    protocol: zebra',
    `    transport: {kind: tcp, host: 127.0.0.1, port: ${printer.port}}`,
    'assurance:',
    '  timezone: UTC',
    '  status_poll_secs: 0',
    'packages:',
    '  allow_unsigned: true',
    `  catalogue_url: '${catalogue.url}/api/packages'`,
    '',
  ].join('\n');
  // The push signing key comes from the environment, never the file.
  const connector = [`  push_endpoint: '${push.url}/records'`, "  hmac_secret: '${KELM_PLANT_PUSH_KEY}'", ...(readOnly ? ['  mcp:', '    read_only: true'] : [])].join('\n');
  // The WSDL fetch may reach the SOAP service on loopback. The lookup's
  // read on the blocking pool can take longer than the default 100 ms node
  // bound on a loaded test machine; these tests are about the tools, so
  // nodes get five seconds. No trace is sampled: at the default share one
  // run in a hundred stored the trace the tool table expects not to find.
  const edit = (text) => {
    assert.ok(text.includes('\ntransform:\n'), 'examples/config.yaml no longer has a transform section');
    return text.replace(
      '\ntransform:\n',
      '\ntransform:\n  timeout_ms: 5000\n  executor:\n    http_host_allowlist: ["127.0.0.1"]\n    trace_sample_rate: 0\n',
    );
  };
  const service = await startService(process.env.KELM_LOOM, {
    config: `\n${config}`,
    connector,
    edit,
    env: { KELM_PLANT_PUSH_KEY: randomBytes(16).toString('hex'), KELM_PLANT_SFTP_KEY: readFileSync(sshd.env.SSHD_PEER_KEY, 'utf8') },
  });
  started.push(() => service.stop());

  const sftpNode = {
    id: 'drop',
    type: 'source',
    flow: 'main',
    match: 'sftp:drop',
    sftp: {
      host: '127.0.0.1',
      port: Number(sshd.env.SSHD_PEER_PORT),
      username: sshd.env.SSHD_PEER_USER,
      private_key: '${KELM_PLANT_SFTP_KEY}',
      host_key: sshd.env.SSHD_PEER_FINGERPRINT,
      dir: '/',
      format: 'csv',
      after: 'keep',
      min_age_secs: 0,
    },
  };
  const flow = plantFlow({ nodes: [sftpNode], edges: [{ id: 'drop-keep', from: 'drop', to: 'report' }] });
  for (const [method, path, body] of [
    ['PUT', `/api/events/${EVENT_TYPE.name}`, EVENT_TYPE],
    ['PUT', '/api/lookups/plants', { name: 'plants', kind: 'codelist', columns: ['name'] }],
    ['POST', '/api/lookups/plants/entries', { entries: [{ key: 'P1', values: { name: 'North' } }] }],
    ['POST', '/api/sources', { kind: 'inject', id: 'manual', payload: { machine: { id: 'press-1' }, status: { state: 'running' } }, interval_ms: 0 }],
    ['POST', '/api/sources', { kind: 'inject', id: 'press', payload: { machine: { id: 'press-1' }, status: { state: 'running' } }, interval_ms: 0 }],
    ['PUT', '/api/flow', { flow }],
  ]) {
    const r = await service.api(method, path, body);
    assert.ok(r.status < 300, `${method} ${path}: ${r.status} ${r.text}`);
  }
  const tokens = { admin: service.token };
  for (const role of ['viewer', 'operator', 'editor']) tokens[role] = await tokenWithRole(service, role);

  return {
    service,
    tokens,
    printer,
    push,
    soapUrl: soap.env.SOAP_PEER_URL,
    flow,
    stop: () => stopAll(started),
  };
}
