/*
 * Serves the server's context: lists and reads the resources, and lists and hands out the single
 * prompt. `answer_context_request` chooses by method name, and each handler returns a finished
 * answer, errors included. The addresses that the listing gives out are the ones the read handler
 * takes apart again, so the two must change together. Only reading the flow uses the live state;
 * the manual pages and the checklist come from fixed text or the page store.
 */
#include "api/mcp/mcp_resources.hpp"

#include "api/mcp/docs/doc_page.hpp"
#include "api/routes/flow_api.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kFlowUri = "kelmloom://flow";
// The listing puts this before a page's name and the read handler cuts it off again to find the
// page.
constexpr std::string_view kDocsPrefix = "kelmloom://docs/";
constexpr std::string_view kPromptName = "commission_checklist";

// The steps refer to each other by number (the opening names 8 and 9, step 6 names step 3), so
// renumbering means changing those mentions too. The pieces are joined with nothing between them:
// each needs its own closing space or line break. Tool names stand here as plain text, so renaming
// a tool does not change them.
constexpr std::string_view kChecklist =
    "Run the pre-client-deploy checklist for this KelmLoom connector. Work through every step with the tools, "
    "collect evidence (tool output) for each, and finish with a table PASS / FAIL / WARN per step and a short list "
    "of what to fix. Do not change anything or print without asking: steps 8 and 9 act on real equipment.\n"
    "\n"
    "1. Health: get_status. The poller is alive, `running` is true, every adapter is connected (a red adapter "
    "lists its last_error), the push queue depth is not growing.\n"
    "2. Sources: list_sources and get_flow {summary:true}. Every source node's `match` is covered by a connected "
    "adapter or an ingest caller, and `unrouted` in get_status is 0 (a record that matches no source is counted "
    "there).\n"
    "3. Flow validity: validate_flow with no arguments (this session's draft if one exists, else the live flow). "
    "Zero errors; read every warning (a sink or printer that is not configured is a warning, and it means data is "
    "dropped there).\n"
    "4. Dry run per source: for each source node run test_flow {source_node}. Use `record` when no real record has "
    "been seen. Every step ok, sink_effects as intended, printer effects name the right printers, and the script "
    "output has the fields the sink expects.\n"
    "5. Real traffic: get_node_stats shows `in` growing on every source that should have data and `err` at 0; "
    "watch_debug on the transform nodes for ~10 s and compare a real record with the dry-run output.\n"
    "6. Printers: list_printers (every printer reachable), list_printer_lines (each production line has the "
    "printers you expect), printer_status on each (ready, no fault, ink/solvent ok). A line named in a printer "
    "node but missing here is a warning in step 3.\n"
    "7. Push delivery: get_status push_status and push_dead_letters. Nothing dead-lettered; if there is, read the "
    "reason, fix, then replay_push_dead.\n"
    "   Pipeline dead letters (pipeline_dead_letters): none open; an open one names the failing node and reason, "
    "fix it with edit_dead_letter, then replay_dead_letter (ask first: it re-runs the record for real).\n"
    "8. Test print (ASK FIRST): with the user's confirmation, run_printer_job on ONE printer with a harmless "
    "message and note the result and the job in printer_jobs. Then send_ingest one real order with capture_debug "
    "and confirm every printer reported ok.\n"
    "9. Failure paths: send_ingest an invalid order and confirm it is refused with a clear reason (result "
    "`failed`), not silently dropped.\n"
    "10. Operations: get_config shows the intended push endpoint, adapters and data_dir (secrets appear as `***`: "
    "that is redaction, not a missing value; confirm the real ones out of band). The data directory is writable "
    "(deploy_flow persisting flow.json succeeding proves it), and a backup of the data directory (flow.json, "
    "printers.runtime.json, sources.runtime.json) exists and is restorable. If this is a client's production "
    "connector, consider connector.mcp.read_only: true afterwards.\n";

RpcAnswer resource_list() {
    json resources = json::array();
    resources.push_back(json{{"uri", kFlowUri},
                             {"name", "flow"},
                             {"description", "The deployed flow document (nodes, edges, flow tabs) as JSON."},
                             {"mimeType", "application/json"}});
    for (const auto& [name, text] : docs::doc_pages()) {
        // Title and description are taken from the page's own text on each listing, so there is no
        // second table of them to keep in step.
        const docs::DocPage page = docs::parse_doc_page(name, text);
        resources.push_back(json{{"uri", std::string(kDocsPrefix) + std::string(name)},
                                 {"name", page.title},
                                 {"description", page.description},
                                 {"mimeType", "text/markdown"}});
    }
    return RpcAnswer::ok(json{{"resources", std::move(resources)}});
}

// The shared shape of both kinds of read: a `contents` list with one item that repeats the address
// it was read from. `json::array` keeps it a list although it holds a single item.
RpcAnswer text_contents(std::string_view uri, std::string_view mime, std::string text) {
    return RpcAnswer::ok(
        json{{"contents", json::array({json{{"uri", uri}, {"mimeType", mime}, {"text", std::move(text)}}})}});
}

RpcAnswer read_flow(const ApiState& state) {
    // Two short locks one after the other: the state's for the handle, the
    // flow state's for the document; the text is written with neither held.
    auto executor = require_executor(state);
    // Without an executor there is no flow to show; this is reported as an internal error, since
    // the address itself was right.
    if (!executor) return RpcAnswer::error(kInternalError, "pipeline executor not installed");
    const auto live = (*executor)->flow_state().live();
    // The live document goes through the routes' `shown_flow_doc` before it is written, so this
    // resource gives that form and not the raw one.
    const auto doc = routes::shown_flow_doc(*live);
    return text_contents(kFlowUri, "application/json", doc->to_pretty_json());
}

RpcAnswer resource_read(const json& params, const ApiState& state) {
    // For params that are no object, `it` is only a placeholder: the next test stops at its first
    // part and never looks at it.
    const auto it = params.is_object() ? params.find("uri") : params.end();
    if (!params.is_object() || it == params.end() || !it->is_string())
        return RpcAnswer::error(kInvalidParams, "Invalid params: \"uri\" must be a string");
    const std::string& uri = it->get_ref<const std::string&>();
    if (uri == kFlowUri) return read_flow(state);
    if (uri.size() > kDocsPrefix.size() && uri.starts_with(kDocsPrefix)) {
        if (const auto found = docs::find_doc_page(std::string_view(uri).substr(kDocsPrefix.size()))) {
            const docs::DocPage page = docs::parse_doc_page(found->first, found->second);
            // The parsed page holds its title apart from the body, so the title is put back on top
            // as a heading.
            return text_contents(uri, "text/markdown", "# " + page.title + "\n\n" + page.body);
        }
    }
    // Reached by foreign addresses and by unknown pages under the right prefix alike. The code set
    // here is not always the one sent: `rpc_answer_text` turns it into invalid params for the
    // later revisions.
    return RpcAnswer::error(kResourceNotFound, "unknown resource '" + uri + "' (try " + std::string(kFlowUri) + " or " +
                                                   std::string(kDocsPrefix) + "<page>)");
}

RpcAnswer prompt_list() {
    return RpcAnswer::ok(
        json{{"prompts", json::array({json{{"name", kPromptName},
                                           {"description",
                                            "Pre-client-deploy verification checklist: health, sources, routing, dry "
                                            "runs, printers, push delivery, backups."}}})}});
}

// Only `name` is read; anything else in the params is ignored, as the prompt takes no arguments.
RpcAnswer prompt_get(const json& params) {
    const auto it = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || it == params.end() || !it->is_string())
        return RpcAnswer::error(kInvalidParams, "Invalid params: \"name\" must be a string");
    const std::string& name = it->get_ref<const std::string&>();
    // An unknown prompt is invalid params for every revision, unlike an unknown resource, which
    // has a code of its own.
    if (name != kPromptName) return RpcAnswer::error(kInvalidParams, "unknown prompt '" + name + "'");
    // The whole checklist goes out as one message in the user's role.
    return RpcAnswer::ok(
        json{{"messages",
              json::array({json{{"role", "user"}, {"content", json{{"type", "text"}, {"text", kChecklist}}}}})}});
}

}  // namespace

std::string_view commission_checklist() {
    // A view of constant text, so it stays valid for as long as the program runs.
    return kChecklist;
}

// No value means the method belongs to someone else, not that it failed: "resources/read" with a
// bad address returns a filled answer holding an error, while "resources/templates/list" returns
// nothing here and is handled by `answer_protocol_request`.
std::optional<RpcAnswer> answer_context_request(const RpcMessage& message, const ApiState& state) {
    const std::string& method = message.method;
    if (method == "resources/list") return resource_list();
    if (method == "resources/read") return resource_read(message.params, state);
    if (method == "prompts/list") return prompt_list();
    if (method == "prompts/get") return prompt_get(message.params);
    return std::nullopt;
}

}  // namespace kelm::api::mcp
