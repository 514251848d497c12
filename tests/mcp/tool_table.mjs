// Every tool of the catalogue, one row each, grouped by area: the lowest
// role that may call it, its audit action, a valid argument set, an invalid
// one and what the valid one gives against the plant fixture
// (plant_fixture.mjs) when an admin calls it in this order. Arguments may be
// a function of what the run has found so far (`ctx`).
//
// invalid: an argument set the tool's reader refuses with "invalid
// arguments"; IGNORED for tools without arguments, whose unknown members
// must be ignored. `schemaSilent` marks an invalid set whose fault the
// published schema cannot express (an any-JSON member of the wrong shape);
// `invalidRefusal` the service's refusal of a set no reader can refuse.
// outcome: OK, NOT_FOUND (the service's 404 refusal), or refused(text): the
// service's own refusal, whose error contains the text.

export const IGNORED = { unexpected: 1, also: [true] };
export const OK = { ok: true };
export const refused = (text) => ({ ok: false, text });
// The service's own answer that the named thing does not exist.
export const NOT_FOUND = { ok: false, status: 404 };

const V = 'viewer';
const O = 'operator';
const E = 'editor';
const A = 'admin';

const t = (name, role, action, valid, invalid, outcome = OK, extra = {}) => ({ name, role, action, valid, invalid, outcome, ...extra });

const pass = { id: 'pass', type: 'transform', flow: 'main', backend: 'js', script: 'function transform(r) { return r; }' };
const app = {
  id: 'desk',
  title: 'Desk',
  pages: [{ id: 'home', title: 'Home', components: [] }],
};

export const TOOL_TABLE = [
  // Status, configuration, documentation.
  t('get_status', V, null, {}, IGNORED),
  t('get_config', A, null, {}, IGNORED),
  t('list_secrets', A, null, {}, IGNORED),
  t('get_help', V, null, { kind: 'node' }, { kind: 5 }),
  t('read_docs', V, null, { page: 'flows' }, { page: ['flows'] }),

  // Runtime sources.
  t('list_sources', V, null, {}, IGNORED),
  t('add_source', E, 'source.add', { source: { kind: 'inject', id: 'spare', payload: { order: 'SP-1' }, interval_ms: 0 } }, {}),
  t('remove_source', E, 'source.remove', { key: 'inject:spare' }, { key: 7 }),
  t('inject_source', O, 'source.inject', { key: 'inject:manual', capture_debug: true }, { capture_debug: true }),
  t('last_record', V, null, { match: 'erp:orders' }, {}),

  // The flow and the session draft.
  t('get_flow', V, null, { summary: true }, { summary: 'yes' }),
  // Its one member takes any JSON: a text that is no flow is the service's refusal.
  t('validate_flow', V, null, {}, { flow: 'not a document' }, OK, { schemaSilent: true, invalidRefusal: 'is a string but not valid JSON' }),
  t('test_flow', E, null, { source_node: 'orders', record: { order: 'T-1', qty: 1 } }, { record: {} }),
  t('deploy_flow', E, 'flow.deploy', (ctx) => ({ flow: ctx.flow, if_version: ctx.flowVersion, message: 'table' }), { flow: {} }),
  t('get_draft', V, null, {}, IGNORED),
  t('upsert_nodes', V, null, { nodes: [pass] }, { nodes: 'pass' }),
  t('remove_nodes', V, null, { ids: ['pass'] }, { ids: 'pass' }),
  t('connect', V, null, { edges: [{ from: 'manual', to: 'shape' }] }, { edges: [{ from: 'manual' }] }),
  t('disconnect', V, null, { edges: [{ from: 'manual', to: 'shape' }] }, { edges: 'all' }),
  t('create_flow_tab', V, null, { id: 'spare', name: 'Spare' }, { id: 'spare' }),
  t('deploy_draft', E, 'flow.deploy', { message: 'from the table' }, { message: 5 }),
  t('discard_draft', V, null, {}, IGNORED),

  // Live data and debugging.
  t('get_node_stats', V, null, { node_ids: ['shape', 'keep'] }, { node_ids: 'shape' }),
  t('watch_debug', V, null, { node_ids: ['shape'], seconds: 1, max_events: 1 }, { seconds: -1 }),
  t('send_ingest', O, null, { source: 'erp', id: 'orders', record: { order: 'SO-3', qty: 3, plant: 'P1' }, capture_debug: true }, { source: 'erp', id: 'orders' }),

  // Printers and line assurance.
  t('list_printers', V, null, {}, IGNORED),
  t('get_printer', V, null, { id: 'z1' }, { id: 1 }),
  t('upsert_printer', E, 'printer.upsert', (ctx) => ({ id: 'z2', config: { protocol: 'zebra', line: 'L2', transport: { kind: 'tcp', host: '127.0.0.1', port: ctx.printerPort } } }), { id: 'z2' }),
  t('remove_printer', E, 'printer.remove', { id: 'z2' }, {}),
  t('import_printers', E, 'printer.import', (ctx) => ({ content: `printers:\n  - id: z3\n    protocol: zebra\n    transport: {kind: tcp, host: 127.0.0.1, port: ${ctx.printerPort}}\n` }), { content: { printers: [] } }),
  t('printer_status', O, null, { id: 'z1' }, { id: null }),
  t('run_printer_job', O, 'printer.job', { id: 'z1', message: 'SHIPLBL', fields: { 1: 'BY-HAND' } }, { id: 'z1', fields: { 1: 42 } }),
  t('list_printer_lines', V, null, {}, IGNORED),
  t('printer_jobs', V, null, { printer: 'z1', limit: 5 }, { limit: 'five' }),
  t('traceability_jobs', V, null, { printer: 'z1' }, { before: 'now' }),
  t('list_lots', V, null, { line: 'L1' }, { limit: -3 }),
  t('lot_recall', V, null, { lot: 'LOT-SO-1' }, { lot: 1 }),
  t('line_board', V, null, { line: 'L1' }, { line: true }),
  t('line_report', V, null, { format: 'csv' }, { day: 20260101 }),
  t('report_scan', O, 'assurance.scan', { code: 'NOBODY-PRINTED-THIS', line: 'L1' }, { line: 'L1' }),

  // Traces, pipeline dead letters, reconcile reports and the ledger.
  t('list_traces', V, null, { limit: 5 }, { limit: '5' }),
  // Only sampled invocations are kept: the fixture's one is not.
  t('get_trace', V, null, (ctx) => ({ invocation_id: ctx.traceId }), { invocation_id: -1 }, NOT_FOUND),
  t('pipeline_dead_letters', V, null, { node: 'broken' }, { include_values: 'yes' }),
  t('get_dead_letter', V, null, (ctx) => ({ id: ctx.deadLetterIds[0] }), { id: 'first' }),
  t('edit_dead_letter', O, 'deadletter.edit', (ctx) => ({ id: ctx.deadLetterIds[0], value: { order: 'FIXED' } }), { value: {} }),
  t('replay_dead_letter', O, 'deadletter.replay', (ctx) => ({ id: ctx.deadLetterIds[0], wait_ms: 10000 }), { id: 1.5 }),
  t('discard_dead_letter', O, 'deadletter.discard', (ctx) => ({ id: ctx.deadLetterIds[1], reason: 'table' }), { reason: 'table' }),
  t('replay_dead_letters', O, 'deadletter.replay_bulk', (ctx) => ({ ids: [ctx.deadLetterIds[2]], wait_ms: 10000 }), { ids: ['x'] }),
  t('discard_dead_letters', O, 'deadletter.discard_bulk', { node: 'broken', reason: 'table' }, { ids: 'all' }),
  t('dead_letter_audit', V, null, (ctx) => ({ dead_letter_id: ctx.deadLetterIds[0] }), { dead_letter_id: 'x' }),
  t('list_reconcile_reports', V, null, { name: 'orders' }, { ok: 'yes' }),
  t('get_reconcile_report', V, null, { id: 999 }, {}, NOT_FOUND),
  t('ledger_tally', V, null, { ledger: 'orders' }, { limit: 'all' }),

  // Cases, approvals, go-live and push dead letters.
  t('list_cases', V, null, { status: 'open' }, { min_amount: 'big' }),
  t('get_case', V, null, { id: 999 }, { id: '999' }, NOT_FOUND),
  t('case_summary', V, null, {}, { limit: true }),
  t('assign_case', O, 'case.assign', { id: 999, assignee: 'ana' }, { assignee: 'ana' }, NOT_FOUND),
  t('comment_case', O, 'case.comment', { id: 999, text: 'seen' }, { id: 999 }, NOT_FOUND),
  t('set_case_status', O, 'case.status', { id: 999, status: 'resolved', resolution: 'matched' }, { id: 999, status: 3 }, NOT_FOUND),
  t('link_case', O, 'case.link', { id: 999, trace_id: 1 }, { id: 999, trace_id: 'one' }, NOT_FOUND),
  t('bulk_update_cases', O, 'case.bulk', { action: 'comment', comment: 'seen', ids: [999] }, { ids: [999] }),
  t('list_approvals', V, null, { status: 'pending' }, { mine: 'me' }),
  t('get_approval', V, null, (ctx) => ({ id: ctx.approvalIds[0] }), { id: [1] }),
  t('approve_approval', O, 'approval.approve', (ctx) => ({ id: ctx.approvalIds[0], comment: 'fine' }), { comment: 'fine' }),
  t('reject_approval', O, 'approval.reject', (ctx) => ({ id: ctx.approvalIds[1], comment: 'no' }), { id: 'one' }),
  t('resume_approval', O, 'approval.resume', { id: 999 }, {}, NOT_FOUND),
  t('posting_status', V, null, {}, IGNORED),
  t('request_go_live', E, 'golive.request', { var: 'POST_MODE', value: 'live', reason: 'UAT done' }, { var: 'POST_MODE', value: 'live' }, refused('protected')),
  t('approve_go_live', O, 'golive.approve', { id: 999 }, { id: 'x' }, NOT_FOUND),
  t('reject_go_live', O, 'golive.reject', { id: 999, comment: 'no' }, { comment: 'no' }, NOT_FOUND),
  t('push_dead_letters', V, null, { limit: 10 }, { offset: 'start' }),
  t('replay_push_dead', O, 'push_dead.replay', { ids: [] }, { ids: 'all' }),

  // Scripts, business events, lookups, mocks, examples and packages.
  t('validate_script', V, null, { script: 'function transform(r) { return r; }', backend: 'js' }, { backend: 'js' }),
  t('list_event_types', V, null, {}, IGNORED),
  t('get_event_type', V, null, { name: 'plant.order.created' }, { name: 1 }),
  t('upsert_event_type', E, 'catalogue.upsert', { name: 'plant.order.shipped', description: 'Shipped.', owner: 'plant-team', schema: { type: 'object' } }, { name: 'plant.order.shipped', description: 'Shipped.', owner: 'plant-team' }),
  t('validate_event_record', V, null, { name: 'plant.order.created', record: { order: 'SO-1', qty: 1 } }, { name: 'plant.order.created' }),
  t('export_asyncapi', V, null, {}, IGNORED),
  t('event_log', V, null, { type: 'plant.order.created', limit: 5 }, { limit: 'many' }),
  t('list_lookup_tables', V, null, {}, IGNORED),
  t('get_lookup_entries', V, null, { table: 'plants' }, { q: 'P' }),
  t('resolve_lookup', V, null, { table: 'plants', key: 'P1' }, { table: 'plants', key: 1 }),
  t('list_mocks', V, null, {}, IGNORED),
  t('list_examples', V, null, { audience: 'business' }, { audience: ['business'] }),
  t('get_example', V, null, (ctx) => ({ id: ctx.exampleId }), { id: 'x', values: 'x' }),
  t('list_packages', V, null, { catalogue: true }, { catalogue: 'yes' }),
  t('install_package', A, 'package.install', { name: 'com.acme.plant-pack' }, { version: '1.0.0' }),
  t('uninstall_package', A, 'package.uninstall', { name: 'com.acme.plant-pack' }, { name: ['com.acme.plant-pack'] }),
  t('mock_calls', V, null, { limit: 5 }, { limit: 'five' }),

  // Interface documents, reports, SIEM, polling, lookup writes, apps and versions.
  t('import_wsdl', E, null, (ctx) => ({ url: `${ctx.soapUrl}/orders11?wsdl` }), { wsdl: 11 }),
  t('get_published_openapi', V, null, {}, { tag: 5 }),
  t('get_sla_health', V, null, { range: '24h' }, { range: 24 }),
  t('get_monthly_report', V, null, { format: 'json' }, { month: 202601 }),
  t('siem_status', V, null, {}, IGNORED),
  t('poll_source', O, 'connector.poll', { node: 'drop' }, { node: null }),
  t('upsert_lookup_table', E, 'lookup.upsert_table', { name: 'lines', kind: 'codelist', columns: ['name'] }, { name: 'lines' }),
  t('upsert_lookup_entries', E, 'lookup.upsert_entries', { table: 'lines', entries: [{ key: 'L1', values: { name: 'Line one' } }] }, { table: 'lines', entries: [{ values: {} }] }),
  t('delete_lookup_entries', E, 'lookup.delete_entries', { table: 'lines', keys: ['L1'] }, { table: 'lines', keys: 'L1' }),
  t('import_lookup_csv', E, 'lookup.import', { table: 'lines', csv: 'key,name\nL2,Line two\n', dry_run: false }, { table: 'lines' }),
  t('list_apps', V, null, {}, IGNORED),
  t('get_app', E, null, { id: 'desk' }, { id: 7 }, NOT_FOUND),
  t('upsert_app', E, 'app.upsert', { app }, {}),
  t('publish_app', E, 'app.publish', { id: 'desk' }, { id: false }),
  t('list_versions', V, null, { limit: 5 }, { limit: -5 }),
  t('get_version', V, null, (ctx) => ({ number: ctx.versionNumber }), { number: 'latest' }),
  t('diff_versions', V, null, (ctx) => ({ from: 1, to: ctx.versionNumber }), { to: 2 }),
  t('rollback', E, 'flow.rollback', (ctx) => ({ number: ctx.versionNumber, message: 'back' }), { number: 'previous' }),
];
