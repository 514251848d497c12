/*
 * Routes a tool call from its name to the handler that runs it. A compile-time table pairs names
 * with handlers, and an index derived from it groups the rows by name length, so a lookup does not
 * walk the whole table. dispatch_tool_call looks the name up, then either awaits the handler with
 * the caller's arguments and context or answers with a tool error. Table and index are constants,
 * so concurrent calls share them without locking.
 */
#include "api/mcp/tool_dispatch.hpp"

#include <array>
#include <cstdint>

#include "api/mcp/assurance_tools.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/mcp/docs_tools.hpp"
#include "api/mcp/live_tools.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/package_tools.hpp"
#include "api/mcp/printer_tools.hpp"
#include "api/mcp/status_tools.hpp"
#include "api/mcp/tool_flow.hpp"

namespace kelm::api::mcp {
namespace {

// The index below is computed from this table, so a row can be added or moved without touching it.
// The row count is checked further down, and names should be unique: of two equal names the lookup
// would reach just the earlier row.
constexpr auto kRoutes = std::to_array<ToolRoute>({
    {"get_status", tool_get_status},
    {"get_config", tool_get_config},
    {"list_secrets", tool_list_secrets},
    {"get_help", tool_get_help},
    {"read_docs", tool_read_docs},
    {"list_sources", tool_list_sources},
    {"add_source", tool_add_source},
    {"remove_source", tool_remove_source},
    {"inject_source", tool_inject_source},
    {"last_record", tool_last_record},
    {"get_flow", tool_get_flow},
    {"validate_flow", tool_validate_flow},
    {"test_flow", tool_test_flow},
    {"deploy_flow", tool_deploy_flow},
    {"get_draft", tool_get_draft},
    {"upsert_nodes", tool_upsert_nodes},
    {"remove_nodes", tool_remove_nodes},
    {"connect", tool_connect},
    {"disconnect", tool_disconnect},
    {"create_flow_tab", tool_create_flow_tab},
    {"deploy_draft", tool_deploy_draft},
    {"discard_draft", tool_discard_draft},
    {"get_node_stats", tool_get_node_stats},
    {"watch_debug", tool_watch_debug},
    {"send_ingest", tool_send_ingest},
    {"list_printers", tool_list_printers},
    {"get_printer", tool_get_printer},
    {"upsert_printer", tool_upsert_printer},
    {"remove_printer", tool_remove_printer},
    {"import_printers", tool_import_printers},
    {"printer_status", tool_printer_status},
    {"run_printer_job", tool_run_printer_job},
    {"list_printer_lines", tool_list_printer_lines},
    {"printer_jobs", tool_printer_jobs},
    {"traceability_jobs", tool_traceability_jobs},
    {"list_lots", tool_list_lots},
    {"lot_recall", tool_lot_recall},
    {"line_board", tool_line_board},
    {"line_report", tool_line_report},
    {"report_scan", tool_report_scan},
    {"list_traces", tool_list_traces},
    {"get_trace", tool_get_trace},
    {"pipeline_dead_letters", tool_pipeline_dead_letters},
    {"get_dead_letter", tool_get_dead_letter},
    {"edit_dead_letter", tool_edit_dead_letter},
    {"replay_dead_letter", tool_replay_dead_letter},
    {"discard_dead_letter", tool_discard_dead_letter},
    {"replay_dead_letters", tool_replay_dead_letters},
    {"discard_dead_letters", tool_discard_dead_letters},
    {"dead_letter_audit", tool_dead_letter_audit},
    {"list_reconcile_reports", tool_list_reconcile_reports},
    {"get_reconcile_report", tool_get_reconcile_report},
    {"ledger_tally", tool_ledger_tally},
    {"list_cases", tool_list_cases},
    {"get_case", tool_get_case},
    {"case_summary", tool_case_summary},
    {"assign_case", tool_assign_case},
    {"comment_case", tool_comment_case},
    {"set_case_status", tool_set_case_status},
    {"link_case", tool_link_case},
    {"bulk_update_cases", tool_bulk_update_cases},
    {"list_approvals", tool_list_approvals},
    {"get_approval", tool_get_approval},
    {"approve_approval", tool_approve_approval},
    {"reject_approval", tool_reject_approval},
    {"resume_approval", tool_resume_approval},
    {"posting_status", tool_posting_status},
    {"request_go_live", tool_request_go_live},
    {"approve_go_live", tool_approve_go_live},
    {"reject_go_live", tool_reject_go_live},
    {"push_dead_letters", tool_push_dead_letters},
    {"replay_push_dead", tool_replay_push_dead},
    {"validate_script", tool_validate_script},
    {"list_event_types", tool_list_event_types},
    {"get_event_type", tool_get_event_type},
    {"upsert_event_type", tool_upsert_event_type},
    {"validate_event_record", tool_validate_event_record},
    {"export_asyncapi", tool_export_asyncapi},
    {"event_log", tool_event_log},
    {"list_lookup_tables", tool_list_lookup_tables},
    {"get_lookup_entries", tool_get_lookup_entries},
    {"resolve_lookup", tool_resolve_lookup},
    {"list_mocks", tool_list_mocks},
    {"list_examples", tool_list_examples},
    {"get_example", tool_get_example},
    {"list_packages", tool_list_packages},
    {"install_package", tool_install_package},
    {"uninstall_package", tool_uninstall_package},
    {"mock_calls", tool_mock_calls},
    {"import_wsdl", tool_import_wsdl},
    {"get_published_openapi", tool_get_published_openapi},
    {"get_sla_health", tool_get_sla_health},
    {"get_monthly_report", tool_get_monthly_report},
    {"siem_status", tool_siem_status},
    {"poll_source", tool_poll_source},
    {"upsert_lookup_table", tool_upsert_lookup_table},
    {"upsert_lookup_entries", tool_upsert_lookup_entries},
    {"delete_lookup_entries", tool_delete_lookup_entries},
    {"import_lookup_csv", tool_import_lookup_csv},
    {"list_apps", tool_list_apps},
    {"get_app", tool_get_app},
    {"upsert_app", tool_upsert_app},
    {"publish_app", tool_publish_app},
    {"list_versions", tool_list_versions},
    {"get_version", tool_get_version},
    {"diff_versions", tool_diff_versions},
    {"rollback", tool_rollback},
});

// Currently 22, from list_reconcile_reports. It sizes the index and bounds the lookup, and it
// grows by itself when a longer name is added.
constexpr std::size_t kLongestName = [] {
    std::size_t n = 0;
    for (const ToolRoute& r : kRoutes) n = std::max(n, r.name.size());
    return n;
}();

// Row numbers ordered by name length, and for each length the range of them
// with that length: a lookup compares only names of the requested length.
struct LengthIndex {
    // A byte is enough for row numbers 0 to 106 and for the offsets in start, which go up to 107.
    // Beyond 255 rows the casts below would cut values off, so the element types would have to be
    // widened first.
    std::array<std::uint8_t, kRoutes.size()> rows{};
    // Two more elements than the longest length: one because length 0 has a slot, one for the end
    // of the last range.
    std::array<std::uint8_t, kLongestName + 2> start{};  // start[len] .. start[len + 1]
};

// Makes one pass over the table per length, which costs nothing at run time because the result is
// a constant. The shortest names have 7 characters, connect and get_app, so start[0] to start[7]
// are 0, rows[0] is 17 for connect, rows[1] is the row of get_app, and start[8] is 2.
constexpr LengthIndex kByLength = [] {
    LengthIndex index;
    std::size_t next = 0;
    for (std::size_t len = 0; len <= kLongestName; ++len) {
        // Recorded before the rows of this length are added, so it marks where they begin. A
        // length that no name has gets the same start as the next one, which is an empty range.
        index.start[len] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < kRoutes.size(); ++i)
            if (kRoutes[i].name.size() == len) index.rows[next++] = static_cast<std::uint8_t>(i);
    }
    // Closes the range of the longest names; without it their end would read as 0 and they could
    // not be found.
    index.start[kLongestName + 1] = static_cast<std::uint8_t>(next);
    return index;
}();

// Stops the build when a row is added or lost by accident. The catalogue's test expects the same
// number of entries, so both change together.
static_assert(kRoutes.size() == 107);

}  // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const ToolRoute> tool_routes() {
    return kRoutes;
}

// Returns null for an unknown name. The match is exact and case-sensitive, and an empty name finds
// an empty range.
ToolHandler find_tool_handler(std::string_view name) {
    // Must come before the loop: a longer name would index past the end of start. At the limit of
    // 22 the loop reads start[23], the last element.
    if (name.size() > kLongestName) return nullptr;
    for (std::size_t k = kByLength.start[name.size()]; k < kByLength.start[name.size() + 1]; ++k) {
        const ToolRoute& route = kRoutes[kByLength.rows[k]];
        if (route.name == name) return route.handler;
    }
    return nullptr;
}

// The name is a view and the context a reference, and neither is copied into the coroutine. Both
// must stay valid until the returned awaitable has finished.
boost::asio::awaitable<ToolOutcome> dispatch_tool_call(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context) {
    const ToolHandler handler = find_tool_handler(name);
    // An unknown name is an ordinary outcome carrying a tool error, not an exception, and the
    // arguments are dropped unread.
    if (handler == nullptr) co_return ToolOutcome::error(tool_error_json("unknown tool `" + std::string(name) + "`"));
    co_return co_await handler(name, std::move(arguments), context);
}

// Has the signature of a handler, so a table row can name it for a tool that is listed but has
// nothing to run. The caller then learns that the tool exists, unlike with the unknown tool error.
boost::asio::awaitable<ToolOutcome> tool_not_available(std::string_view name, ArgEntries, ToolContext&) {
    co_return ToolOutcome::error(tool_error_json("tool `" + std::string(name) + "` is not available yet"));
}

}  // namespace kelm::api::mcp
