// The golden tool list (tests/data/mcp/tools_list.json, which the C++ tests
// prove equal to the built list byte for byte) read as a client would: every
// inputSchema must be a valid JSON Schema 2020-12 document, and the
// published shape must be the one MCP clients expect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';

const golden = fileURLToPath(new URL('../data/mcp/tools_list.json', import.meta.url));
const tools = JSON.parse(readFileSync(golden, 'utf8'));
const metaUri = 'https://json-schema.org/draft/2020-12/schema';

function ajv() {
  // Formats such as uint64 are annotations the validator need not know.
  return new Ajv2020({ strict: false, validateFormats: false });
}

test('every inputSchema is valid under the 2020-12 meta-schema and compiles', () => {
  const validator = ajv();
  assert.equal(tools.length, 107);
  for (const tool of tools) {
    const schema = tool.inputSchema;
    assert.equal(schema.$schema, metaUri, tool.name);
    assert.ok(validator.validateSchema(schema), `${tool.name}: ${validator.errorsText(validator.errors)}`);
    assert.doesNotThrow(() => ajv().compile(schema), tool.name);
  }
});

test('entries carry exactly name, description, inputSchema and annotations, in that order', () => {
  const hints = ['readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint'];
  for (const tool of tools) {
    assert.deepEqual(Object.keys(tool), ['name', 'description', 'inputSchema', 'annotations'], tool.name);
    assert.deepEqual(Object.keys(tool.annotations), hints, tool.name);
    for (const h of hints) assert.equal(typeof tool.annotations[h], 'boolean', `${tool.name} ${h}`);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.inputSchema.title, undefined, tool.name);
    assert.equal(tool.inputSchema.description, undefined, tool.name);
  }
  assert.equal(tools[0].name, 'get_status');
  assert.equal(tools.at(-1).name, 'rollback');
});

test('schemas accept and refuse arguments as the readers do', () => {
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const cases = [
    ['get_status', {}, true],
    ['get_status', { x: 1 }, true],
    ['get_approval', { id: 7 }, true],
    ['get_approval', {}, false],
    ['get_trace', { invocation_id: -1 }, false],
    ['list_cases', { status: null, limit: null }, true],
    ['connect', {}, true],
    ['connect', { edges: [{ from: 'a' }] }, false],
    ['connect', { edges: [{ from: 'a', to: 'b', from_port: null }] }, true],
    ['deploy_flow', { flow: null, if_version: 0 }, true],
    ['validate_flow', { flow: null }, true],
    ['run_printer_job', { id: 'p', fields: { LOT: 42 } }, false],
    ['run_printer_job', { id: 'p', fields: { LOT: '42' } }, true],
    ['link_case', { id: 7, dead_letter_id: null }, true],
    ['bulk_update_cases', { action: 'assign', filter: null }, true],
    ['upsert_lookup_entries', { table: 't', entries: [{ key: 'A' }] }, true],
    ['upsert_lookup_entries', { table: 't', entries: [{ values: {} }] }, false],
    ['get_example', { id: 'x', values: 'x' }, false],
  ];
  for (const [name, args, valid] of cases) {
    const check = ajv().compile(byName[name].inputSchema);
    assert.equal(check(args), valid, `${name} ${JSON.stringify(args)}`);
  }
});
