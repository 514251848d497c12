// The first forty tools in client order: status, configuration, documentation,
// sources, the flow and its draft, node activity, ingest, printers and line
// assurance; each with its argument type, its description exactly as agents
// read it, and its class.
#include "api/mcp/args_flow.hpp"
#include "api/mcp/args_printers.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/assurance_args.hpp"
#include "api/mcp/tool_list_parts.hpp"

namespace kelm::api::mcp {

// Appends to the caller's vector, so build_tool_list can place the operations tools behind these
// entries without joining two lists. The order of the push_back calls is the order of the list, so
// moving a block changes what clients see. Tool names also occur inside other tools' descriptions
// (deploy_draft, test_flow, get_help and more), so a rename has to be carried through those texts
// too. Adjacent string literals join with nothing between them, so a line that ends between two
// words must keep its trailing space.
void add_flow_and_printer_tools(std::vector<ToolEntry>& tools) {
    using E = ToolEffect;
    // The template argument is the tool's argument type, and NoArgs marks a tool that takes none.
    // The text ends with advice on when to call the tool, because an agent chooses from this
    // description alone.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "get_status",
        "Health overview of this connector: name, running/poller state, adapters (connected, last_read, last_error, "
        "data_points), sinks, push queue depth and push status, engine (flow version, per-node counters, drops, "
        "`webhooks` = per signed webhook source: received, accepted, bad_signature, too_large, bad_body counters and "
        "the last refusal), `unrouted` (records that matched no source node and were dropped), flow warnings (e.g. a "
        "sink or printer that is not configured), `ha` (active-standby role, leader, takeovers; `{enabled:false}` "
        "without HA; a standby refuses MCP calls). Call it first and again after a deploy.",
        E::Read));
    // Read fits although the config holds credentials, because the text promises that they are
    // masked as "***". That promise has to stay true for whatever serves this call.
    tools.push_back(
        tool_with_input_schema<NoArgs>("get_config",
                                       "The running config file as JSON with secrets replaced by \"***\" (tokens, "
                                       "passwords, keys). Use it to see the push endpoint, data_dir, adapters, sinks "
                                       "and printers the connector was started with. It does not change anything.",
                                       E::Read));
    // The ${secret:name} forms are plain characters in a C++ literal, so nothing is substituted
    // here and the agent receives the syntax itself. The text names both conditions for an http
    // node, the reference and the allowlist entry, since a reference alone is not enough there.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_secrets",
        "The NAMES of the local secrets (and whether a Vault/OpenBao provider is configured). Values are never "
        "returned and cannot be set through MCP. Reference a secret in a flow or config as `${secret:name}` (http node "
        "`auth` secret fields, `headers`, `url`, `body` templates, webhook `signature.secret`, any config value); "
        "`${secret:vault:path/to/secret#field}` reads Vault KV v2. In an http node the secret must also be admitted by "
        "`transform.executor.http_env_allowlist` (`secret:name`, `secret:prefix*` or `secret:*`).",
        E::Read));
    // Other descriptions send the agent here with a kind, such as {kind:"node"}, {kind:"source"}
    // or {kind:"protocol"}, instead of listing fields themselves. Changing the kind names or the
    // id form therefore makes those pointers stale as well.
    tools.push_back(tool_with_input_schema<HelpArgs>(
        "get_help",
        "Built-in reference (the same text as the dashboard's help cards) for sources (modbus, opcua, mqtt, ingest, "
        "...), flow nodes (transform, branch, printer, sink, ...), sinks, printer targets and printer protocols. "
        "Without `id` it lists entries (id, kind, title, summary), optionally of one `kind`. With `id` (for example "
        "`node.branch`, `source.modbus`, `protocol.domino`) it returns the full markdown with the fields, examples and "
        "caveats. Use it before writing a node or source so field names are right.",
        E::Read));
    // One tool serves both the page index and a page, chosen by whether `page` is present, while
    // `section` cuts the answer down to one heading. The same pages are also offered as resources,
    // so the URI form given here must match the one the resources use.
    tools.push_back(tool_with_input_schema<DocsArgs>(
        "read_docs",
        "The product manual (the docs site pages: sources, sinks, flows, printers, transform DSL, REST API, security, "
        "operations, ...). Without `page` it lists the pages. With `page` it returns the markdown, or only the part "
        "under the heading containing `section`. The same pages are MCP resources `kelmloom://docs/<page>`.",
        E::Read));
    // The `key` returned here is the value that remove_source, last_record and a source node's
    // `match` work with. Schedule sources are called out because their absence from this list
    // would otherwise look like a fault to an agent checking its flow.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_sources",
        "Every data source the connector can emit records from: config adapters and sources added at runtime. Each has "
        "`key` (`{source}:{id}`, e.g. `modbus:plc-1`; this is what a flow source node's `match` selects), `connected`, "
        "`last_read`, `data_points`, `last_error`. A flow source node whose match covers no key here (and no ingest "
        "caller) never receives data, except a `schedule:{id}` source node: it is driven by its own `cron` + "
        "`timezone` fields (see get_help source.schedule) and is not listed here.",
        E::Read));
    // Create, not Update, because an id that exists is refused instead of replaced. The escaped
    // quotes reach the agent as real JSON that can be copied. In the examples an interval_ms of 0
    // leaves the inject source to be fired by hand, while 5000 makes the http source poll every
    // five seconds.
    tools.push_back(tool_with_input_schema<AddSourceArgs>(
        "add_source",
        "Add a runtime data source (it is persisted and survives restarts; flow deploys do not touch it). `source` is "
        "an object with a `kind` of http, inject, modbus, ethernetip, mqtt, clickhouse or postgres plus that kind's "
        "fields and an `id`. Examples: "
        "{\"kind\":\"inject\",\"id\":\"test\",\"payload\":{\"rpm\":3000},\"interval_ms\":0} (manual, fire it with "
        "inject_source); {\"kind\":\"http\",\"id\":\"erp\",\"url\":\"http://host/api\",\"interval_ms\":5000}. Source "
        "kinds' fields: get_help {kind:\"source\"}. Returns the new key. Fails when the id exists or the target is "
        "refused (loopback/metadata addresses).",
        E::Create));
    // Takes the whole key, not the bare id: the add_source example with kind inject and id test is
    // removed as `inject:test`. Nodes are left in place, so a flow can keep a source node that
    // matches nothing until it is edited.
    tools.push_back(tool_with_input_schema<KeyArgs>(
        "remove_source",
        "Remove a runtime source by `key` (e.g. `inject:test`) and stop its adapter. Sources from the config file "
        "cannot be removed here. Flow nodes that matched it stay in the flow but no longer receive data.",
        E::Remove));
    // Act, because the record runs through the live flow and reaches real sinks and printers. The
    // text points to test_flow so that an agent that only wants to look does not choose this tool.
    tools.push_back(tool_with_input_schema<InjectArgs>(
        "inject_source",
        "Fire an inject source once (a manual `kind: inject` source, key like `inject:test`): it emits its payload as "
        "a real record into the flow, so sinks and printers downstream really act. Use test_flow for a harmless dry "
        "run. With capture_debug:true the response also carries the debug events (what each node saw and produced) "
        "caused by the call.",
        E::Act));
    // Supplies a realistic `record` for test_flow. Before any record has arrived the answer is an
    // error, not an empty object, so a caller has to handle that case on a fresh connector.
    tools.push_back(tool_with_input_schema<LastRecordArgs>(
        "last_record",
        "The last real record the flow received for a source key pattern (`*`, `{source}:*` or `{source}:{machine "
        "id}`): `{key, record, ts}`. Use it as the `record` for test_flow or to see what a machine actually sends. "
        "404-style error when nothing arrived yet.",
        E::Read));
    // The `version` returned here is what deploy_flow wants as `if_version`, so this call comes
    // before a direct deploy. The summary form leaves out scripts and positions, so it is not a
    // document that can be sent back to deploy_flow.
    tools.push_back(tool_with_input_schema<GetFlowArgs>(
        "get_flow",
        "The flow document (nodes, edges, flow tabs) with its `version` and deploy `warnings`. `source`: `live` "
        "(default, what runs) or `draft` (this session's staged edits). `summary:true` returns one line per node and "
        "edge without scripts or positions: use it first on big flows to save tokens, then ask for details of specific "
        "nodes with full output.",
        E::Read));
    // With `flow` omitted, a staged draft wins over the live flow. A session that still holds an
    // old draft therefore checks that draft, even if the caller had the live flow in mind. Read
    // fits because scripts are compiled but nothing is deployed.
    tools.push_back(tool_with_input_schema<FlowArgOpt>(
        "validate_flow",
        "Check a flow without deploying: structure, node fields, scripts (compiled in the sandbox), cycles, "
        "sink/printer availability. Returns `{ok, errors, warnings}` where each finding names a node_id or edge_id. "
        "`flow` is optional: when omitted it checks this session's draft if there is one, else the live flow. Always "
        "run it before deploy; errors block a deploy, warnings do not.",
        E::Read));
    // Read although scripts really run, since deliveries, HTTP calls and print jobs are recorded
    // and not carried out. One call covers one source node, so a flow with three sources needs
    // three calls before a deploy.
    tools.push_back(tool_with_input_schema<TestFlowArgs>(
        "test_flow",
        "Dry-run ONE source's pipeline: the scripts really run (sandboxed) on `record` (or on the last real record "
        "seen for that source), and sink deliveries, HTTP calls and printer jobs are recorded as `sink_effects` "
        "instead of performed. Returns `{ok, record_used, steps:[{node_id, status, output|error}], sink_effects}`. No "
        "side effects. `source_node` is the id of a source node in the flow; `flow` is optional (draft if present, "
        "else live). Run it once per source before deploying.",
        E::Read));
    // The version check guards against lost edits. Say get_flow returned version 7 and someone
    // else deploys 8 meanwhile: a call with if_version 7 fails with a conflict and the newer flow
    // stays. The whole document is replaced, so a node left out of `flow` is gone from the live
    // flow.
    tools.push_back(tool_with_input_schema<DeployFlowArgs>(
        "deploy_flow",
        "Replace the LIVE flow with `flow`: every source is validated and compiled first, the file is saved, then all "
        "pipelines swap in one step; on any error nothing changes. `if_version` (from get_flow) is required: if the "
        "live flow changed meanwhile it fails with a conflict instead of overwriting. Returns `{version, warnings}`. "
        "Node positions you omit are laid out for you. Prefer the staged tools plus deploy_draft for small edits; use "
        "this for a complete document.",
        E::Update));
    // ReadDraft keeps this apart from both Read and Stage: it looks at the session's own staged
    // edits and changes nothing. With a base_version of 7 and a live_version of 8, `stale` is true
    // and deploy_draft will be refused, so checking here first saves a failed deploy.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "get_draft",
        "What this session has staged but not deployed: `{exists, base_version, live_version, stale, ops, diff}` "
        "(nodes/edges added, modified, removed, new tabs). `stale:true` means the live flow changed after the draft "
        "was started, so deploy_draft will be refused: discard_draft and redo the edits.",
        E::ReadDraft));
    // The longest text of the list, because an agent has to write whole nodes from it. An entry is
    // merged by `id`: sent fields overwrite, `null` removes and omitted fields stay, so leaving a
    // field out does not clear it. The cron example "30 0 * * *" with Asia/Jakarta fires daily at
    // 00:30 local time, which is 17:30 UTC the day before. Several literals break inside a JSON
    // example, where an added space or a lost escape would spoil what the agent copies. The type
    // names listed here have to follow the node types the flow accepts.
    tools.push_back(tool_with_input_schema<UpsertNodesArgs>(
        "upsert_nodes",
        "Stage (draft, not live) new nodes or changes to existing ones. Each entry is an object with `id`; for a new "
        "node also `type` (source, transform, filter, branch, map, http, printer, dedupe, event, validate, lookup, "
        "join, subflow, subflow_in, subflow_out, link_out, link_in, ledger, reconcile, approve, sink, comment) and "
        "that type's fields; for an existing node send ONLY the fields to change (`null` removes a field), so changing "
        "one script is cheap. Examples: {\"id\":\"in\",\"type\":\"source\",\"match\":\"http:*\"}, "
        "{\"id\":\"t1\",\"type\":\"transform\",\"backend\":\"js\",\"script\":\"function transform(r){ r.metadata.x=1; "
        "return r; }\"}, {\"id\":\"out\",\"type\":\"sink\",\"sink\":\"push\"}, a cron source: "
        "{\"id\":\"nightly\",\"type\":\"source\",\"match\":\"schedule:nightly-sales\",\"cron\":\"30 0 * * "
        "*\",\"timezone\":\"Asia/Jakarta\",\"payload\":{\"report\":\"daily-sales\"}}, a signed webhook source (public "
        "POST /api/hooks/doku, authenticated by signature, the secret is an env reference never a literal): "
        "{\"id\":\"doku\",\"type\":\"source\",\"match\":\"webhook:doku\",\"webhook\":{\"signature\":{\"scheme\":"
        "\"doku\",\"client_id\":\"IJS-8859-98032767484206\",\"secret\":\"${DOKU_SECRET_KEY}\"},\"respond\":\"on_done\"}"
        "}, an idempotency node placed after it: "
        "{\"id\":\"once\",\"type\":\"dedupe\",\"key\":\"${_hook.headers.request-id}\",\"ttl\":\"7d\"}. Field names per "
        "type: get_help {kind:\"node\"}. x/y may be omitted. All-or-nothing per call. Business events "
        "(list_event_types / list_lookup_tables show the valid names): "
        "{\"id\":\"check\",\"type\":\"validate\",\"schema\":\"payment.confirmed\"} quarantines records that break the "
        "catalogue schema, "
        "{\"id\":\"cc\",\"type\":\"lookup\",\"table\":\"outlets\",\"key\":\"${outlet_code}\",\"set\":{\"cost_centre\":"
        "\"cost_centre\"}} enriches from a lookup table, "
        "{\"id\":\"wrap\",\"type\":\"event\",\"event_type\":\"payment.confirmed\",\"subject\":\"${order_id}\"} wraps "
        "the record in the business-event envelope. Reconciliation: "
        "{\"id\":\"tally\",\"type\":\"ledger\",\"ledger\":\"payments\",\"side\":\"doku\",\"key\":\"${order_id}\","
        "\"amount\":\"total\"} tallies records into the hub-side ledger, "
        "{\"id\":\"recon\",\"type\":\"reconcile\",\"name\":\"doku-vs-netsuite\",\"left\":{\"ledger\":\"payments\","
        "\"side\":\"doku\"},\"right\":{\"ledger\":\"payments\",\"side\":\"netsuite\"},\"tolerance\":0.01} behind a "
        "schedule source compares the two sides of yesterday and emits the exception report (list_reconcile_reports). "
        "Returns the draft diff and a validation summary; connect the nodes next.",
        E::Stage));
    // Edges go together with their nodes, so the draft is not left with an edge to a missing end.
    // Unknown ids are only reported, which lets a caller repeat the same call without an error.
    tools.push_back(
        tool_with_input_schema<RemoveNodesArgs>("remove_nodes",
                                                "Stage removal of nodes by id, together with every edge touching them. "
                                                "Unknown ids are reported in `not_found`, not an error. Draft only.",
                                                E::Stage));
    // Nodes must be staged before they are connected, since both ends have to exist in the draft.
    // A chain of three ids stages two edges, a to b and b to c. Repeating a call is harmless
    // because an identical edge is skipped. Branch and filter nodes need an explicit `from_port`,
    // as their ports are not named `out`.
    tools.push_back(tool_with_input_schema<ConnectArgs>(
        "connect",
        "Stage edges. Either `chain` (an ordered list of node ids wired a>b>c) or `edges` ([{from, to, from_port?}]), "
        "or both. `from_port` defaults to `out`; a branch node has one port per rule plus `else`, a filter has "
        "`true`/`false`, and every node except a source has an `error` port (`from_port:\"error\"`: where the node's "
        "input goes, with `_error`, when it fails). A source cannot have an input and a sink no output (its `error` "
        "port aside). Both ends must exist in the draft; an identical edge is skipped.",
        E::Stage));
    // Without `from_port` the match is wide: if a branch node reaches the same target through two
    // ports, both edges go. Naming the port or using `edge_ids` removes just one.
    tools.push_back(tool_with_input_schema<DisconnectArgs>(
        "disconnect",
        "Stage removal of edges, by `edges` ([{from, to, from_port?}]; without from_port every edge between the two "
        "nodes) and/or by `edge_ids`. Returns the removed edge ids.",
        E::Stage));
    // The returned `tab_id` is needed as the `flow` field of later upsert_nodes calls, so the tab
    // is created before the nodes meant for it. Tabs only group nodes on the canvas and do not
    // separate their routing.
    tools.push_back(tool_with_input_schema<CreateTabArgs>(
        "create_flow_tab",
        "Stage a new flow tab (a named canvas page that groups nodes; routing is global across tabs). Returns its "
        "`tab_id`; put nodes on it with upsert_nodes {flow: tab_id}. Use one tab per production line or system to keep "
        "big flows readable.",
        E::Stage));
    // Update like deploy_flow, because this is the step where staged edits go live. The two
    // failures call for different moves: after a validation error the draft can be repaired and
    // deployed again, while after a version conflict it has to be discarded, since its base
    // version no longer matches the live flow.
    tools.push_back(tool_with_input_schema<DeployDraftArgs>(
        "deploy_draft",
        "Deploy this session's draft as the live flow (same validation, atomic swap and version check as deploy_flow, "
        "based on the version the draft started from). On success the draft is cleared and the result is `{version, "
        "warnings}`. On a validation failure the draft is kept so you can fix it; on a version conflict discard_draft "
        "and redo the edits on the new live flow.",
        E::Update));
    // Stage and not Remove, because only the session's draft is lost and nothing live changes.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "discard_draft", "Throw away this session's staged edits. The live flow is untouched.", E::Stage));
    // Comparing `in` and `out` along the edges finds where records stop: a node with in 120 and
    // out 0 received them all and passed none on. `dup` is left out while it is 0, so a reader
    // must treat its absence as zero.
    tools.push_back(tool_with_input_schema<NodeStatsArgs>(
        "get_node_stats",
        "Live counters per flow node: `in` (frames received), `out` (emitted/delivered), `err`, `dup` (a dedupe node: "
        "records dropped as duplicates; absent while 0), `avg_us`, `last_ts` (unix ms) and `last_error`. Also "
        "`unrouted` and which source node serves which `match`. Use it after a deploy or an ingest to see where "
        "records stop (a node with in>0 and out=0 dropped or failed them) and to confirm every source is receiving "
        "data. `node_ids` narrows it.",
        E::Read));
    // The wait ends at the time limit or at `max_events`, whichever comes first. At 25 events a
    // second the default of 50 is reached after two seconds, well before the default ten. The call
    // only listens, which is why it is a Read and why a quiet flow returns nothing.
    tools.push_back(tool_with_input_schema<WatchDebugArgs>(
        "watch_debug",
        "Listen to the live debug feed for up to `seconds` (1-30, default 10) and return what nodes saw: events `{ts, "
        "node_id, key, phase (in|out|drop|error), payload, error?}` for the given `node_ids` (or `all:true`), stopping "
        "early at `max_events` (1-200, default 50). It observes real traffic only; it does not trigger anything. To "
        "see one specific record flow through, use send_ingest or inject_source with capture_debug:true. Payloads over "
        "2 KB are cut to a preview.",
        E::Read));
    // Act, because printers and sinks downstream do their real work. The wait only limits how long
    // the caller stays: a record that needs 45 seconds outlasts the default 30000 ms, so `wait_ms`
    // has to be raised, up to 120000. `failed` means the record was refused, while `retry` marks a
    // fault that may pass.
    tools.push_back(tool_with_input_schema<SendIngestArgs>(
        "send_ingest",
        "Post a record into the flow exactly like an external system calling POST /api/ingest/{source}/{id}: it must "
        "match a source node (`{source}:{id}` or `{source}:*`), runs through the REAL flow and waits up to `wait_ms` "
        "(default 30000, max 120000) for the outcome: `done`, `failed` (a step refused the record: bad data, printer "
        "NAK; the `error` says why), `retry` (transient failure) or `pending`. Includes the printer jobs it caused. "
        "This really prints and delivers; use test_flow for a harmless dry run. capture_debug:true adds the per-node "
        "debug events for this record.",
        E::Act));
    // Reports the connection state and counters the connector holds, whereas printer_status asks
    // the device itself.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_printers",
        "Every configured coding printer: config (protocol, transport, line, messages/fields maps), where it came from "
        "(config/runtime), connection state and job counters.",
        E::Read));
    // Uses IdArgs, as remove_printer and printer_status do, so a change to that type alters the
    // input of all three tools.
    tools.push_back(tool_with_input_schema<IdArgs>(
        "get_printer", "One printer's config, origin, connection state and counters.", E::Read));
    // Update covers both adding and replacing, unlike add_source, so an id already in use is
    // overwritten without an error. The connection is made in the background, so a successful
    // answer does not show that the printer can be reached.
    tools.push_back(tool_with_input_schema<UpsertPrinterArgs>(
        "upsert_printer",
        "Add or replace a printer. `config` is the printer object (same shape as an entry of `printers:` in the "
        "config: protocol, transport {kind: tcp|serial, host, port | path, baud}, line, messages, fields, ...); see "
        "get_help {kind:\"protocol\"} and {kind:\"printer\"}. Persisted to printers.runtime.json. It connects to the "
        "printer in the background; check printer_status.",
        E::Update));
    // Flow nodes are not edited along with the printer. A node that named it by id stays in the
    // flow and shows up as a warning in validate_flow.
    tools.push_back(tool_with_input_schema<IdArgs>("remove_printer",
                                                   "Remove a printer (runtime-added or overridden). Flow printer nodes "
                                                   "that targeted it by id will warn on the next validate.",
                                                   E::Remove));
    // Classed as Update although `dry_run` defaults to true, because the class belongs to the tool
    // and not to one call, so it has to cover a call that applies the changes. An agent that
    // forgets the flag gets a report and no change.
    tools.push_back(tool_with_input_schema<ImportPrintersArgs>(
        "import_printers",
        "Create or replace many printers at once from `content`: YAML (a `printers:` list, the config shape) or JSON "
        "(`format`). All-or-nothing: every printer is validated first. `dry_run` defaults to TRUE and only reports "
        "`{create, update, errors}`; pass dry_run:false to apply.",
        E::Update));
    // ReadExternal sets this apart from the plain reads, since the answer comes from the device
    // over its link and can be slow or fail when the printer is unreachable.
    tools.push_back(tool_with_input_schema<IdArgs>(
        "printer_status",
        "Ask the physical printer for its live status (ready, ink/solvent, faults, current message) over its link. "
        "Takes a moment and fails with `status: unavailable|timeout|transport` when it is unreachable. Does not print "
        "or change settings.",
        E::ReadExternal));
    // Act, and the one description here that asks for the user's confirmation, as the effect is on
    // a physical product. That request is only text to the agent, so it must survive any
    // rewording.
    tools.push_back(tool_with_input_schema<RunJobArgs>(
        "run_printer_job",
        "Send a job to ONE printer by hand: load `message` (a logical message name), set variable `fields` and/or "
        "`counter` (\"reset\" or a number). THIS PHYSICALLY CHANGES WHAT THE PRINTER PRINTS, so only do it with the "
        "user's confirmation. Returns the printer's answer; the job is logged (printer_jobs).",
        E::Act));
    // Lines are not objects of their own here: a line exists through the printers whose `line`
    // names it. This is why a printer added to a line is reached by the flow without an edit.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_printer_lines",
        "Printers grouped by production line (`[{line, printers:[ids]}]`). A flow printer node with `line: X` reaches "
        "every printer whose `line` is X, so adding a printer to a line needs no flow edit.",
        E::Read));
    // The `invocation` filter ties this log to send_ingest, so a caller can see just the jobs its
    // own record caused. Rows come newest first, so passing the last id of one page as `before`
    // gives the older rows. The ellipsis in the text is not ASCII, so this file has to stay UTF-8
    // for the description to be valid JSON text.
    tools.push_back(tool_with_input_schema<JobsArgs>(
        "printer_jobs",
        "The printer job log, newest first: id, printer, what was loaded, status (ok/failed/…), duration, error, and "
        "the flow invocation that caused it. Filter by `printer` or `invocation` (from send_ingest); `before` is a job "
        "id for paging.",
        E::Read));
    // `confirmation` and `verify_state` answer different questions: the first is how far the
    // driver got an answer from the printer, the second whether the code was read back. A job can
    // thus be `printed` and still `pending`. Masked fields mean a returned value may differ from
    // what was printed.
    tools.push_back(tool_with_input_schema<TraceJobsArgs>(
        "traceability_jobs",
        "Search the printer job log by `batch`, `lot`, `order`, `product`, `line`, `printer`, `code`, `status`, "
        "`verify` and a `from`/`to` period, newest first. Every row carries the order / batch / lot / product / "
        "printed code, the printer and line, the outcome, what the driver confirmed (`confirmation`: sent | acked | "
        "printed) and the read-back verdict (`verify_state`: none | pending | verified | unverified, with "
        "`verify_reason`). Field values are masked where the privacy rules or the printer node's `mask` say so.",
        E::Read));
    // Shares TraceJobsArgs with traceability_jobs, so a field added to or dropped from that type
    // changes both tools. The text names only the filters meant for narrowing this list.
    tools.push_back(tool_with_input_schema<TraceJobsArgs>(
        "list_lots",
        "The lots (else batches) seen in the job log, newest first, with printer count, jobs, failures and "
        "verification tallies. Narrow with `line`, `from`, `to`.",
        E::Read));
    // Lists failed jobs and unverified codes beside the printed ones, because a recall has to
    // account for them too. The `format` changes only how the result is written, so the tool stays
    // a Read.
    tools.push_back(tool_with_input_schema<RecallArgs>(
        "lot_recall",
        "Recall query: give a `lot` (or `batch`) and get every code printed under it, where (line, printer), when, "
        "with the failed jobs and the codes that were not verified. `format`: json (default), csv or html (printable "
        "page, print to PDF).",
        E::Read));
    // Counts start again with each shift, or each day where no shift is running, so two calls on
    // either side of a shift change cannot be compared.
    tools.push_back(tool_with_input_schema<LineArgs>(
        "line_board",
        "The live line status board: per production line every printer's state (up/fault/down), fault text, current "
        "message / order / batch, last printed code and its verification, counts, plus the line's verification rate, "
        "jobs per hour, pending read-backs and unverified streak. Counts cover the running shift (else the day).",
        E::Read));
    // Where line_board shows the running state, this covers a chosen `day` and `shift`. The shift
    // name must be one from the configuration.
    tools.push_back(tool_with_input_schema<LineReportArgs>(
        "line_report",
        "Shift / day report per production line: jobs, failures, unverified, verification rate and printer downtime "
        "(unreachable + faulted seconds, availability). `day` YYYY-MM-DD, `shift` a configured shift name, `line` to "
        "narrow; `format` json, csv or html.",
        E::Read));
    // Act although it looks like a plain report: a mismatch marks a waiting job, raises an alert
    // and fires the reject output on the line. Because the oldest waiting job takes the mismatch,
    // scans should be reported in the order they were read.
    tools.push_back(tool_with_input_schema<ScanArgs>(
        "report_scan",
        "Report a scanned / camera-read code for print verification: it is matched against the jobs waiting for "
        "read-back on that printer or line. Returns `{result: verified | mismatch | unexpected}`. A mismatch marks the "
        "oldest waiting job unverified, raises the line alert and fires the reject output.",
        E::Act));
}

}  // namespace kelm::api::mcp
