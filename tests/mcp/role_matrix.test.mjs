// The role matrix through the official SDK client against the plant
// fixture: each role is offered exactly the tools the table grants it, and
// each tool above a role is refused with the role text before it runs,
// leaving its denied audit row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ROLES, auditRows, call, sdkClient, startPlant } from './plant_fixture.mjs';
import { TOOL_TABLE } from './tool_table.mjs';

const skip = process.env.KELM_LOOM && process.env.KELM_ZPL_PRINTER ? false : 'KELM_LOOM or KELM_ZPL_PRINTER names no binary';
const started = Date.now();
const rank = (role) => ROLES.indexOf(role);
// Refused calls never read their arguments' values: any ids do.
const ctx = { deadLetterIds: [1, 2, 3], approvalIds: [1, 2], pushDeadIds: [1], traceId: 1, exampleId: 'x', printerPort: 9, soapUrl: 'http://127.0.0.1:9', flow: {}, flowVersion: 1, versionNumber: 1 };
const argsOf = (set) => (typeof set === 'function' ? set(ctx) : set);

let plant;

before(async () => {
  if (skip) return;
  plant = await startPlant();
});

after(async () => {
  await plant?.stop();
  console.log(`role_matrix: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('each role lists exactly the tools at or below it, in catalogue order', { skip }, async () => {
  for (const role of ROLES) {
    const client = await sdkClient(plant.service.base, plant.tokens[role]);
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOL_TABLE.filter((r) => rank(r.role) <= rank(role)).map((r) => r.name),
      role,
    );
    await client.close();
  }
});

test('each tool above a role is refused with the role text and leaves a denied row', { skip }, async () => {
  for (const role of ['viewer', 'operator', 'editor']) {
    const client = await sdkClient(plant.service.base, plant.tokens[role]);
    const above = TOOL_TABLE.filter((r) => rank(r.role) > rank(role));
    for (const row of above) {
      const got = await call(client, row.name, argsOf(row.valid));
      assert.deepEqual(
        got,
        {
          isError: true,
          value: { ok: false, error: `\`${row.name}\` requires the ${row.role} role (you are ${role})`, required_role: row.role },
          text: got.text,
        },
        `${role} ${row.name}`,
      );
    }
    await client.close();

    const denied = (await auditRows(plant.service, 'result=denied')).filter((r) => r.actor === `e2e-${role}`);
    assert.deepEqual(
      denied.map((r) => [r.path, r.action, r.actor_kind, r.role, r.detail]).sort(),
      above
        .map((row) => [
          `/mcp tools/call ${row.name}`,
          row.action ?? 'access.denied',
          'token',
          role,
          { via: 'mcp', tool: row.name, required_role: row.role },
        ])
        .sort(),
      role,
    );
  }
});
