/*
 * Maps each tool name to the role it needs and, for some tools, an action name. One constant table
 * holds the rows; tool_policies exposes it whole and tool_policy looks up a single name, with a
 * fallback for names that have no row. Role and action are set independently: test_flow asks for
 * Editor without an action, while deploy_flow and deploy_draft share "flow.deploy". No row that
 * has an action is open to Viewer, so a new row with both would break that pattern.
 */
#include "api/mcp/tool_policy.hpp"

#include <array>

namespace kelm::api::mcp {
namespace {

using iam::Role;

// The same roles and actions as the HTTP routes that run the same work.
constexpr std::array kPolicies = std::to_array<ToolPolicy>({
    {"get_status", {}, Role::Viewer},
    {"get_config", {}, Role::Admin},
    {"list_secrets", {}, Role::Admin},
    {"get_help", {}, Role::Viewer},
    {"read_docs", {}, Role::Viewer},
    {"list_sources", {}, Role::Viewer},
    {"add_source", "source.add", Role::Editor},
    {"remove_source", "source.remove", Role::Editor},
    {"inject_source", "source.inject", Role::Operator},
    {"last_record", {}, Role::Viewer},
    {"get_flow", {}, Role::Viewer},
    {"validate_flow", {}, Role::Viewer},
    {"test_flow", {}, Role::Editor},
    {"deploy_flow", "flow.deploy", Role::Editor},
    {"get_draft", {}, Role::Viewer},
    {"upsert_nodes", {}, Role::Viewer},
    {"remove_nodes", {}, Role::Viewer},
    {"connect", {}, Role::Viewer},
    {"disconnect", {}, Role::Viewer},
    {"create_flow_tab", {}, Role::Viewer},
    {"deploy_draft", "flow.deploy", Role::Editor},
    {"discard_draft", {}, Role::Viewer},
    {"get_node_stats", {}, Role::Viewer},
    {"watch_debug", {}, Role::Viewer},
    {"send_ingest", {}, Role::Operator},
    {"list_printers", {}, Role::Viewer},
    {"get_printer", {}, Role::Viewer},
    {"upsert_printer", "printer.upsert", Role::Editor},
    {"remove_printer", "printer.remove", Role::Editor},
    {"import_printers", "printer.import", Role::Editor},
    {"printer_status", {}, Role::Operator},
    {"run_printer_job", "printer.job", Role::Operator},
    {"list_printer_lines", {}, Role::Viewer},
    {"printer_jobs", {}, Role::Viewer},
    {"traceability_jobs", {}, Role::Viewer},
    {"list_lots", {}, Role::Viewer},
    {"lot_recall", {}, Role::Viewer},
    {"line_board", {}, Role::Viewer},
    {"line_report", {}, Role::Viewer},
    {"report_scan", "assurance.scan", Role::Operator},
    {"list_traces", {}, Role::Viewer},
    {"get_trace", {}, Role::Viewer},
    {"pipeline_dead_letters", {}, Role::Viewer},
    {"get_dead_letter", {}, Role::Viewer},
    {"edit_dead_letter", "deadletter.edit", Role::Operator},
    {"replay_dead_letter", "deadletter.replay", Role::Operator},
    {"discard_dead_letter", "deadletter.discard", Role::Operator},
    {"replay_dead_letters", "deadletter.replay_bulk", Role::Operator},
    {"discard_dead_letters", "deadletter.discard_bulk", Role::Operator},
    {"dead_letter_audit", {}, Role::Viewer},
    {"list_reconcile_reports", {}, Role::Viewer},
    {"get_reconcile_report", {}, Role::Viewer},
    {"ledger_tally", {}, Role::Viewer},
    {"list_cases", {}, Role::Viewer},
    {"get_case", {}, Role::Viewer},
    {"case_summary", {}, Role::Viewer},
    {"assign_case", "case.assign", Role::Operator},
    {"comment_case", "case.comment", Role::Operator},
    {"set_case_status", "case.status", Role::Operator},
    {"link_case", "case.link", Role::Operator},
    {"bulk_update_cases", "case.bulk", Role::Operator},
    {"list_approvals", {}, Role::Viewer},
    {"get_approval", {}, Role::Viewer},
    {"approve_approval", "approval.approve", Role::Operator},
    {"reject_approval", "approval.reject", Role::Operator},
    {"resume_approval", "approval.resume", Role::Operator},
    {"posting_status", {}, Role::Viewer},
    {"request_go_live", "golive.request", Role::Editor},
    {"approve_go_live", "golive.approve", Role::Operator},
    {"reject_go_live", "golive.reject", Role::Operator},
    {"push_dead_letters", {}, Role::Viewer},
    {"replay_push_dead", "push_dead.replay", Role::Operator},
    {"validate_script", {}, Role::Viewer},
    {"list_event_types", {}, Role::Viewer},
    {"get_event_type", {}, Role::Viewer},
    {"upsert_event_type", "catalogue.upsert", Role::Editor},
    {"validate_event_record", {}, Role::Viewer},
    {"export_asyncapi", {}, Role::Viewer},
    {"event_log", {}, Role::Viewer},
    {"list_lookup_tables", {}, Role::Viewer},
    {"get_lookup_entries", {}, Role::Viewer},
    {"resolve_lookup", {}, Role::Viewer},
    {"list_mocks", {}, Role::Viewer},
    {"list_examples", {}, Role::Viewer},
    {"get_example", {}, Role::Viewer},
    {"list_packages", {}, Role::Viewer},
    {"install_package", "package.install", Role::Admin},
    {"uninstall_package", "package.uninstall", Role::Admin},
    {"mock_calls", {}, Role::Viewer},
    {"import_wsdl", {}, Role::Editor},
    {"get_published_openapi", {}, Role::Viewer},
    {"get_sla_health", {}, Role::Viewer},
    {"get_monthly_report", {}, Role::Viewer},
    {"siem_status", {}, Role::Viewer},
    {"poll_source", "connector.poll", Role::Operator},
    {"upsert_lookup_table", "lookup.upsert_table", Role::Editor},
    {"upsert_lookup_entries", "lookup.upsert_entries", Role::Editor},
    {"delete_lookup_entries", "lookup.delete_entries", Role::Editor},
    {"import_lookup_csv", "lookup.import", Role::Editor},
    {"list_apps", {}, Role::Viewer},
    {"get_app", {}, Role::Editor},
    {"upsert_app", "app.upsert", Role::Editor},
    {"publish_app", "app.publish", Role::Editor},
    {"list_versions", {}, Role::Viewer},
    {"get_version", {}, Role::Viewer},
    {"diff_versions", {}, Role::Viewer},
    {"rollback", "flow.rollback", Role::Editor},
});

}  // namespace

// Gives the rows in table order, for callers that need to walk all of them. The span refers to a
// constant with static storage, so it stays valid for the whole run and nothing has to be freed.
std::span<const ToolPolicy> tool_policies() {
    // std::to_array takes the length from the rows themselves, so the span grows with the table
    // and no count has to be kept in step.
    return kPolicies;
}

// Returns a policy for every name and has no failure result, so a caller cannot learn from the
// call that a tool is unknown. "get_flow" gives Viewer without an action; "Get_Flow" or an empty
// name matches nothing and gets the fallback.
ToolPolicy tool_policy(std::string_view name) {
    // A linear search with exact, case-sensitive comparison. The first match wins, so a second row
    // under the same name would never be reached; names have to stay unique.
    for (const ToolPolicy& row : kPolicies)
        if (row.name == name) return row;
    // A tool added without a row ends up here and asks for Admin, so leaving a row out does not
    // open the tool to Viewer. Role and action then equal those of get_config and list_secrets, so
    // these two fields do not tell an unknown tool from a listed one. The result refers to the
    // caller's characters through `name` and must not outlive them, whereas a row found in the
    // table refers to string literals.
    return ToolPolicy{name, std::nullopt, Role::Admin};
}

}  // namespace kelm::api::mcp
