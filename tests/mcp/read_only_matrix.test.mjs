// The plant fixture with connector.mcp.read_only through the official SDK
// client: only the tools that read are offered and callable, every other
// one is refused with the read-only text before the caller's role is
// looked at and leaves no audit row, and the resources and the prompt
// answer as they do without the setting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ROLES, auditRows, call, sdkClient, startPlant } from './plant_fixture.mjs';
import { TOOL_TABLE } from './tool_table.mjs';

const skip = process.env.KELM_LOOM && process.env.KELM_ZPL_PRINTER ? false : 'KELM_LOOM or KELM_ZPL_PRINTER names no binary';
const started = Date.now();
const rank = (role) => ROLES.indexOf(role);
// The published catalogue: tools that read (readOnlyHint) are offered,
// except the session draft, which exists only where drafts can be made.
const READS = new Set(
  JSON.parse(readFileSync(new URL('../data/mcp/tools_list.json', import.meta.url), 'utf8'))
    .filter((t) => t.annotations.readOnlyHint && t.name !== 'get_draft')
    .map((t) => t.name),
);
const ctx = { deadLetterIds: [1, 2, 3], approvalIds: [1, 2], pushDeadIds: [1], traceId: 1, exampleId: 'x', printerPort: 9, soapUrl: 'http://127.0.0.1:9', flow: {}, flowVersion: 1, versionNumber: 1 };
const argsOf = (set) => (typeof set === 'function' ? set(ctx) : set);
const readOnlyText = (name) => `\`${name}\` changes state and this connector is read-only (connector.mcp.read_only)`;

let plant;

before(async () => {
  if (skip) return;
  plant = await startPlant({ readOnly: true });
  ctx.soapUrl = plant.soapUrl;
});

after(async () => {
  await plant?.stop();
  console.log(`read_only_matrix: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('each role lists only the reading tools it may use', { skip }, async () => {
  assert.equal(READS.size, 61);
  for (const role of ROLES) {
    const client = await sdkClient(plant.service.base, plant.tokens[role]);
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOL_TABLE.filter((r) => READS.has(r.name) && rank(r.role) <= rank(role)).map((r) => r.name),
      role,
    );
    for (const tool of tools) assert.equal(tool.annotations.readOnlyHint, true, tool.name);
    await client.close();
  }
});

test('reading tools run; every other tool is refused as read-only, even for a viewer, unaudited', { skip }, async () => {
  const admin = await sdkClient(plant.service.base, plant.tokens.admin);
  const viewer = await sdkClient(plant.service.base, plant.tokens.viewer);
  for (const row of TOOL_TABLE) {
    const args = argsOf(row.valid);
    if (READS.has(row.name)) {
      const got = await call(admin, row.name, args);
      const error = String(got.value.error ?? '');
      assert.ok(!error.includes('read-only') && !error.startsWith('invalid arguments'), `${row.name} -> ${got.text.slice(0, 300)}`);
      continue;
    }
    for (const client of [admin, viewer]) {
      assert.deepEqual((await call(client, row.name, args)).value, { ok: false, error: readOnlyText(row.name) }, row.name);
    }
  }
  await Promise.all([admin.close(), viewer.close()]);
  assert.deepEqual(await auditRows(plant.service, 'result=denied'), []);
  // Reading tools carry no audit action: nothing the calls did is recorded.
  assert.deepEqual(await auditRows(plant.service, 'result=ok'), []);
});

test('resources and the checklist prompt answer a viewer as without the setting', { skip }, async () => {
  const viewer = await sdkClient(plant.service.base, plant.tokens.viewer);
  const instructions = viewer.getInstructions();
  assert.ok(instructions.endsWith('with a flow you pass in.'), instructions.slice(-80));
  const { resources } = await viewer.listResources();
  assert.equal(resources[0].uri, 'kelmloom://flow');
  assert.ok(resources.length > 1);
  const flow = await viewer.readResource({ uri: 'kelmloom://flow' });
  assert.deepEqual(
    JSON.parse(flow.contents[0].text).nodes.map((n) => n.id),
    plant.flow.nodes.map((n) => n.id),
  );
  const page = await viewer.readResource({ uri: resources[1].uri });
  assert.ok(page.contents[0].text.startsWith(`# ${resources[1].name}\n\n`));
  const { prompts } = await viewer.listPrompts();
  assert.deepEqual(
    prompts.map((p) => p.name),
    ['commission_checklist'],
  );
  const prompt = await viewer.getPrompt({ name: 'commission_checklist' });
  assert.match(prompt.messages[0].content.text, /^Run the pre-client-deploy checklist/);
  await viewer.close();
});
