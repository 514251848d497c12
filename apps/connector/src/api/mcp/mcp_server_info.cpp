/*
 * Supplies the protocol-version decisions and the self-description an MCP client reads. Two
 * functions look a version up in kProtocolVersions: one answers whether it is known, the other
 * settles what initialize may use. The rest builds the server information: mcp_server_info
 * assembles the JSON and takes its "instructions" from mcp_instructions, which joins the fixed
 * paragraphs below. Nothing here keeps state between calls, so they may come in any order.
 */
#include "api/mcp/mcp_server_info.hpp"

#include <algorithm>

namespace kelm::api::mcp {
namespace {

// One paragraph each, joined by an empty line.
constexpr std::array<std::string_view, 5> kParagraphs = {
    R"txt(KelmLoom is an industrial data connector: sources (PLCs, MQTT, ERP posts, timers) feed a FLOW, a graph of nodes and edges that transforms records and delivers them to sinks and coding printers. These tools let you build, test and verify a configuration before it goes to a client site.)txt",
    R"txt(Workflow: get_status (is it healthy?) -> get_flow {summary:true} -> stage edits with upsert_nodes / connect / remove_nodes (a private DRAFT, nothing is live) -> validate_flow -> test_flow once per source (dry run, no side effects) -> deploy_draft -> check get_node_stats / watch_debug while real or injected data flows. Prefer test_flow over send_ingest: it runs the scripts for real but records sink and printer effects instead of performing them.)txt",
    R"txt(Flow document: {flows:[{id,name}], nodes:[{id,type,flow,x,y,...fields}], edges:[{id,from,from_port,to}]}. Node types: source (`match`: `*`, `{source}:*` or `{source}:{machine id}`; a source `match`ing `webhook:{name}` with a `webhook` object is a signed public endpoint), transform (`script`, `backend` js|dsl), filter, branch, map, http, printer, dedupe (`key` template: first record passes, repeats are dropped), event (wrap a record in the business-event envelope), validate (check a record against a catalogue event type's JSON Schema; invalid = quarantined), lookup (enrich from a code list / cross-reference table), join (waits for every branch forked by a map or a multi-wire port, merges: `merge` array|object, `pick`, `into`, `timeout_ms`), subflow (`calls`: the id of another flow that holds one subflow_in and one subflow_out node; called as a function, compiled in), subflow_in, subflow_out, link_out (`links`: ids of `link_in` nodes on any flow tab: a fire-and-forget wire across tabs, no output wire), link_in (receives from link_out nodes, no input wire), ledger (records `{ledger, side, key, day, amount}` of passing records into the hub-side ledger), reconcile (compares two ledger sides, or rows in the record, for a day and emits the exception report; stored, see list_reconcile_reports), sink, comment. Every node except a source also has an `error` port: an edge with `from_port:"error"` receives the node's input plus `_error {node,kind,message,stage}` when the node fails (instead of dead-lettering; the record Acks if that path does); `error_on:"fail"` leaves transient failures to source redelivery; `compensate` (a node id of the same flow, or a flow id) names the undo step run, newest first and once each, when a later step of the same record fails for good. get_help {kind:"node"} lists the fields of each; get_help {kind:"source"|"sink"|"printer"|"protocol"} covers adapters and printers; read_docs has the full manual. Node positions (x,y) may be omitted: they are laid out on deploy.)txt",
    R"txt(Tools marked destructive act for real: deploy_flow, deploy_draft, send_ingest, inject_source, run_printer_job, upsert_printer, remove_printer, import_printers (with dry_run:false), remove_source, replay_push_dead, replay_dead_letter(s), discard_dead_letter(s). A print job physically prints; ask the user first. Errors come back as tool errors with the reason (and the validation findings) so you can fix the input and retry. Big results are shortened and flagged `truncated:true`; narrow with limit / ids.)txt",
    R"txt(Access is role-based per token (viewer < operator < editor < admin): tools above your token's role are not listed and a refused call says `required_role`. Every change you make (deploys, sources, printers, dead letters, catalogue, lookups) is recorded in the audit log under your token's name; dead-letter actions are attributed to that token, not to a label you pass.)txt",
};

// Kept out of kParagraphs so that the read-only text is the ordinary text with this added at its
// end; the tests check that prefix.
constexpr std::string_view kReadOnlyParagraph =
    R"txt(This connector is READ-ONLY (connector.mcp.read_only): tools that change anything are not offered. You can inspect, validate scripts and flows, and dry-run test_flow with a flow you pass in.)txt";

}  // namespace

// The match is on exact text, so "2025-06-18" is known while "2025-6-18" and an empty string are
// not. It also accepts 2026-07-28, which initialize_version does not return.
bool negotiate_protocol_version(std::string_view version) {
    return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

// Does not fail: a version that cannot be used gets a substitute, and the caller has to report the
// returned version, not the requested one. The result views a constant, not `requested`, so it
// stays valid after the request is gone.
std::string_view initialize_version(std::string_view requested) {
    // Asked for "2025-03-26", the loop returns it. Asked for "2026-07-28", it finds the entry but
    // the strict comparison with kOwnProtocolVersion rejects it, so the fallback "2025-11-25" is
    // returned, as it is for "banana".
    for (const auto known : kProtocolVersions)
        if (known == requested && known < kOwnProtocolVersion) return known;
    return kNewestInitializeVersion;
}

std::string mcp_instructions(bool read_only) {
    std::string text;
    // Room for the longer text, 3822 bytes with the read-only paragraph, so the appends need not
    // reallocate.
    text.reserve(4096);
    for (std::size_t i = 0; i < kParagraphs.size(); ++i) {
        // The separator goes before every paragraph but the first, so the text neither starts nor
        // ends with line feeds.
        if (i > 0) text += "\n\n";
        text += kParagraphs[i];
    }
    if (read_only) {
        text += "\n\n";
        text += kReadOnlyParagraph;
    }
    return text;
}

// `protocol_version` is written as given, without a check against the known versions. An
// initialize reply carries the settled version here; the default suits server/discover.
nlohmann::json mcp_server_info(bool read_only, std::string_view protocol_version) {
    // nlohmann::json keeps object keys sorted, so the order of the assignments below does not show
    // in the output.
    nlohmann::json info = nlohmann::json::object();
    info["protocolVersion"] = std::string(protocol_version);
    // In MCP the presence of a key announces the feature; an empty object claims none of its
    // optional extras, such as change notifications.
    info["capabilities"] = {{"prompts", nlohmann::json::object()},
                            {"resources", nlohmann::json::object()},
                            {"tools", nlohmann::json::object()}};
    info["serverInfo"] = {{"name", "kelm-loom"}, {"version", "2.2.0"}};
    info["instructions"] = mcp_instructions(read_only);
    return info;
}

}  // namespace kelm::api::mcp
