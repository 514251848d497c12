// Every tool of the catalogue through the official SDK client against the
// plant fixture: the table has a row for each tool the service lists, each
// valid set passes the published schema and the tool's reader and gives its
// row's outcome, each invalid set is refused by the reader (and by the
// schema where it can say so), and each audited tool that succeeds leaves
// one completed row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Ajv2020 from 'ajv/dist/2020.js';
import { auditRows, call, sdkClient, startPlant } from './plant_fixture.mjs';
import { IGNORED, TOOL_TABLE } from './tool_table.mjs';

const skip = process.env.KELM_LOOM && process.env.KELM_ZPL_PRINTER ? false : 'KELM_LOOM or KELM_ZPL_PRINTER names no binary';
const started = Date.now();

let plant;
let admin;
let listed;
const ctx = {};

// Waits until `probe` gives a value other than undefined, re-asking after
// each answer: the service's queues run on their own.
async function until(what, probe) {
  for (let tries = 1; ; ++tries) {
    const value = await probe();
    if (value !== undefined) return value;
    if (tries % 500 === 0) console.error(`still waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

const argsOf = (set) => (typeof set === 'function' ? set(ctx) : set);
const invalidMessage = (name) =>
  new RegExp(`^invalid arguments for \`${name}\`: .+\\. See the tool's input schema\\.$`);

before(async () => {
  if (skip) return;
  plant = await startPlant();
  admin = await sdkClient(plant.service.base, plant.tokens.admin);
  listed = (await admin.listTools()).tools;

  // Traffic the read tools can find: printed and booked orders, two orders
  // held for approval, three records the broken node dead-letters and one
  // machine reading for the push receiver.
  const api = plant.service.api;
  const r = await api('POST', '/api/ingest/erp/orders', { order: 'SO-1', qty: 2, plant: 'P1' });
  assert.equal(r.json.result, 'done', r.text);
  // Held records wait for their decision: the reply comes before it.
  for (const order of ['SO-BIG1', 'SO-BIG2']) {
    const held = await api('POST', '/api/ingest/erp/large?wait_ms=0', { order, qty: 5000 });
    assert.ok(held.status < 300, held.text);
  }
  for (const order of ['F-1', 'F-2', 'F-3']) {
    const failed = await api('POST', '/api/ingest/erp/faulty', { order });
    assert.equal(failed.json.result, 'failed', failed.text);
  }
  const pushed = await api('POST', '/api/sources/inject%3Apress/inject', {});
  assert.equal(pushed.json.ok, true, pushed.text);
  ctx.deadLetterIds = await until('dead letters', async () => {
    const { value } = await call(admin, 'pipeline_dead_letters', { node: 'broken' });
    return value.items.length >= 3 ? value.items.map((d) => d.id).sort((a, b) => a - b) : undefined;
  });
  ctx.approvalIds = await until('approvals', async () => {
    const { value } = await call(admin, 'list_approvals', { status: 'pending' });
    return value.items.length >= 2 ? value.items.map((a) => a.id) : undefined;
  });
  ctx.traceId = r.json.invocation_id;
  ctx.exampleId = (await call(admin, 'list_examples', {})).value.examples[0].id;
  ctx.printerPort = plant.printer.port;
  ctx.soapUrl = plant.soapUrl;
  ctx.flow = plant.flow;
  ctx.flowVersion = (await call(admin, 'list_versions', {})).value.current;
  ctx.versionNumber = ctx.flowVersion;
});

after(async () => {
  await admin?.close();
  await plant?.stop();
  console.log(`every_tool: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('the table has one row for every listed tool, in catalogue order', { skip }, () => {
  assert.deepEqual(
    listed.map((t) => t.name),
    TOOL_TABLE.map((r) => r.name),
  );
});

test('valid sets pass the published schemas; invalid ones fail them where a schema can say so', { skip }, () => {
  const byName = new Map(listed.map((t) => [t.name, t]));
  // Formats such as uint64 are annotations the validator need not know.
  const ajv = new Ajv2020({ strict: false, validateFormats: false });
  for (const row of TOOL_TABLE) {
    const check = ajv.compile(byName.get(row.name).inputSchema);
    const valid = argsOf(row.valid);
    assert.ok(check(valid), `${row.name} ${JSON.stringify(valid)}: ${ajv.errorsText(check.errors)}`);
    if (row.invalid === IGNORED) {
      assert.ok(check(IGNORED), row.name);
    } else if (!row.schemaSilent) {
      assert.equal(check(row.invalid), false, `${row.name} ${JSON.stringify(row.invalid)}`);
    }
  }
});

test('each valid set gives its outcome, each invalid set the reader refusal, audited successes one row', { skip }, async () => {
  for (const row of TOOL_TABLE) {
    const args = argsOf(row.valid);
    const got = await call(admin, row.name, args);
    const label = `${row.name} ${JSON.stringify(args).slice(0, 200)} -> ${got.text.slice(0, 400)}`;
    assert.doesNotMatch(String(got.value.error ?? ''), /^invalid arguments/, label);
    if (row.outcome.ok) {
      assert.equal(got.isError, false, label);
    } else {
      assert.equal(got.isError, true, label);
      assert.equal(got.value.ok, false, label);
      if (row.outcome.status) assert.equal(got.value.http_status, row.outcome.status, label);
      else assert.ok(String(got.value.error).includes(row.outcome.text), label);
    }
    if (row.action && !got.isError) {
      const rows = (await auditRows(plant.service, `action=${encodeURIComponent(row.action)}`)).filter(
        (r) => r.path === `/mcp tools/call ${row.name}` && r.result === 'ok',
      );
      assert.equal(rows.length, 1, `${row.name}: ${JSON.stringify(rows)}`);
      assert.equal(rows[0].actor_kind, 'legacy', row.name);
      assert.equal(rows[0].detail.via, 'mcp', row.name);
      assert.equal(rows[0].detail.tool, row.name, row.name);
    }

    const wrong = await call(admin, row.name, row.invalid);
    if (row.invalid === IGNORED) {
      assert.equal(wrong.isError, false, `${row.name} with unknown members -> ${wrong.text.slice(0, 300)}`);
    } else {
      assert.equal(wrong.isError, true, `${row.name} ${JSON.stringify(row.invalid)} -> ${wrong.text.slice(0, 300)}`);
      if (row.invalidRefusal) assert.ok(wrong.value.error.includes(row.invalidRefusal), `${row.name}: ${wrong.text}`);
      else assert.match(wrong.value.error, invalidMessage(row.name), `${row.name}: ${wrong.text}`);
    }
  }
});
