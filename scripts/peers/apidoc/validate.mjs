// Validates the interface documents of a running instance with the standard
// tools and prints every finding, one a line; exits 1 when any is an error.
//   node validate.mjs openapi <document.json> [<document.yaml>]
//   node validate.mjs asyncapi <document.json>
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

import SwaggerParser from '@apidevtools/swagger-parser';
import { Parser } from '@asyncapi/parser';
import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const errors = [];
const report = (line) => { errors.push(line); console.log(`error: ${line}`); };

async function openapi(jsonPath, yamlPath) {
  const doc = JSON.parse(readFileSync(jsonPath, 'utf8'));
  try {
    await SwaggerParser.validate(structuredClone(doc));
  } catch (failed) {
    report(`swagger-parser: ${failed.message}`);
  }
  const cli = join(dirname(require.resolve('@redocly/cli/package.json')), 'bin', 'cli.js');
  const work = mkdtempSync(join(tmpdir(), 'apidoc-'));
  try {
    const target = join(work, 'openapi.json');
    writeFileSync(target, JSON.stringify(doc));
    const run = spawnSync(process.execPath,
      [cli, 'lint', target, '--config', join(here, 'redocly.yaml'), '--format', 'json'],
      { encoding: 'utf8', env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } });
    let problems;
    try {
      problems = JSON.parse(run.stdout).problems;
    } catch {
      report(`redocly lint did not answer (status ${run.status}): ${run.stderr.trim()}`);
      problems = [];
    }
    for (const problem of problems) {
      const where = (problem.location ?? []).map((l) => l.pointer).join(' ');
      const line = `redocly ${problem.ruleId}: ${problem.message} ${where}`;
      if (problem.severity === 'error') report(line);
      else console.log(`warning: ${line}`);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  if (yamlPath) {
    const text = readFileSync(yamlPath, 'utf8');
    for (const version of ['1.1', '1.2']) {
      let read;
      try {
        read = YAML.parse(text, { version, intAsBigInt: false });
      } catch (failed) {
        report(`yaml ${version}: ${failed.message}`);
        continue;
      }
      if (!isDeepStrictEqual(read, doc)) report(`yaml ${version}: the YAML form does not read back as the JSON form`);
    }
  }
}

// The event schemas are JSON Schema 2020-12, which the parser's own
// schema support (draft-07) does not know.
const draft2020 = 'application/schema+json;version=draft-2020-12';

// The problems of one schema under Ajv's 2020-12 meta-schema and compiler.
function draft2020Problems(schema) {
  const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
  if (!ajv.validateSchema(schema)) return ajv.errors.map((e) => `${e.instancePath || '/'} ${e.message}`);
  try {
    ajv.compile(schema);
    return [];
  } catch (failed) {
    return [failed.message];
  }
}

function draft2020SchemaParser() {
  return {
    getMimeTypes: () => [draft2020],
    validate: async (input) => draft2020Problems(input.data).map((message) => ({ message, path: input.path ?? [] })),
    async parse(input) {
      const problems = draft2020Problems(input.data);
      if (problems.length > 0) throw new Error(problems.join('; '));
      return input.data;
    },
  };
}

async function asyncapi(jsonPath) {
  const text = readFileSync(jsonPath, 'utf8');
  const parser = new Parser();
  parser.registerSchemaParser(draft2020SchemaParser());
  const { diagnostics } = await parser.parse(text);
  for (const d of diagnostics) {
    const line = `asyncapi ${d.code}: ${d.message} ${(d.path ?? []).join('/')}`;
    if (d.severity === 0) report(line);
    else console.log(`warning: ${line}`);
  }
  // AsyncAPI 3 hands a multi-format payload to its schema parser only while
  // parsing, and keeps a failure there quiet; check every such payload here.
  const doc = JSON.parse(text);
  for (const [name, message] of Object.entries(doc.components?.messages ?? {})) {
    const payload = message.payload;
    if (payload?.schemaFormat !== draft2020) continue;
    for (const problem of draft2020Problems(payload.schema)) report(`asyncapi payload of ${name}: ${problem}`);
  }
}

const [kind, first, second] = process.argv.slice(2);
if (kind === 'openapi' && first) await openapi(first, second);
else if (kind === 'asyncapi' && first) await asyncapi(first);
else {
  console.log('usage: validate.mjs openapi <document.json> [<document.yaml>] | asyncapi <document.json>');
  process.exit(2);
}
console.log(errors.length === 0 ? 'valid' : `${errors.length} error(s)`);
process.exit(errors.length === 0 ? 0 : 1);
