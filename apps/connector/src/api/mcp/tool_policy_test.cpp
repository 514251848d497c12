// The tool table rows against the catalogue and the dispatcher, and each
// tool's role and audit action against the HTTP route that does the same
// work: no tool may change state below its route's role or unaudited.
#include "api/mcp/tool_policy.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "api/mcp/tool_catalogue.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "iam/route_rule.hpp"

namespace kelm::api::mcp {
namespace {

// Compares static tables only; no tool is run. For each pair in kToolRoutes, route_rule finds the
// HTTP rule and tool_policy the tool's row, and the two must agree on role and action. A second
// pass holds the catalogue, the dispatch table and the policy rows side by side, index by index. A
// new tool therefore needs an entry in kToolRoutes, a policy row at the same position as in the
// other two tables, and a higher tool count in the order test.
struct ToolRouteCase {
    // Exact tool name: the key given to tool_policy and the name matched against the policy rows,
    // so it may stand in the table only once.
    std::string_view tool;
    // Compared as text with the rule's method, so it is written in upper case as the route table
    // has it.
    std::string_view method;  // empty: the tool has no HTTP route
    // The pattern with its placeholders, not a concrete path: "/api/cases/{id}" finds a rule,
    // "/api/cases/7" would not.
    std::string_view pattern;
};

// Session drafts, the manual, node counters and the help catalogue have no
// route of their own.
constexpr ToolRouteCase kToolRoutes[] = {
    {"get_status", "GET", "/api/status"},
    {"get_config", "GET", "/api/config"},
    {"list_secrets", "GET", "/api/secrets"},
    {"get_help", "", ""},
    {"read_docs", "", ""},
    {"list_sources", "GET", "/api/sources"},
    {"add_source", "POST", "/api/sources"},
    {"remove_source", "DELETE", "/api/sources/{key}"},
    {"inject_source", "POST", "/api/sources/{key}/inject"},
    {"last_record", "GET", "/api/flow/last-record"},
    {"get_flow", "GET", "/api/flow"},
    {"validate_flow", "POST", "/api/flow/validate"},
    {"test_flow", "POST", "/api/flow/test"},
    {"deploy_flow", "PUT", "/api/flow"},
    {"get_draft", "", ""},
    {"upsert_nodes", "", ""},
    {"remove_nodes", "", ""},
    {"connect", "", ""},
    {"disconnect", "", ""},
    {"create_flow_tab", "", ""},
    {"deploy_draft", "PUT", "/api/flow"},
    {"discard_draft", "", ""},
    {"get_node_stats", "", ""},
    {"watch_debug", "GET", "/api/ws/flow"},
    {"send_ingest", "POST", "/api/ingest/{source}/{id}"},
    {"list_printers", "GET", "/api/printers"},
    {"get_printer", "GET", "/api/printers/{id}"},
    {"upsert_printer", "PUT", "/api/printers/{id}"},
    {"remove_printer", "DELETE", "/api/printers/{id}"},
    {"import_printers", "POST", "/api/printers/import"},
    {"printer_status", "POST", "/api/printers/{id}/status"},
    {"run_printer_job", "POST", "/api/printers/{id}/jobs"},
    {"list_printer_lines", "GET", "/api/printers/lines"},
    {"printer_jobs", "GET", "/api/printers/jobs"},
    {"traceability_jobs", "GET", "/api/traceability/jobs"},
    {"list_lots", "GET", "/api/traceability/lots"},
    {"lot_recall", "GET", "/api/traceability/recall"},
    {"line_board", "GET", "/api/assurance/board"},
    {"line_report", "GET", "/api/assurance/report"},
    {"report_scan", "POST", "/api/assurance/scan"},
    {"list_traces", "GET", "/api/pipeline/traces"},
    {"get_trace", "GET", "/api/pipeline/trace/{invocation_id}"},
    {"pipeline_dead_letters", "GET", "/api/pipeline/dead-letters"},
    {"get_dead_letter", "GET", "/api/pipeline/dead-letters/{id}"},
    {"edit_dead_letter", "PUT", "/api/pipeline/dead-letters/{id}"},
    {"replay_dead_letter", "POST", "/api/pipeline/dead-letters/{id}/replay"},
    {"discard_dead_letter", "POST", "/api/pipeline/dead-letters/{id}/discard"},
    {"replay_dead_letters", "POST", "/api/pipeline/dead-letters/replay"},
    {"discard_dead_letters", "POST", "/api/pipeline/dead-letters/discard"},
    {"dead_letter_audit", "GET", "/api/pipeline/dead-letters/audit"},
    {"list_reconcile_reports", "GET", "/api/reconcile/reports"},
    {"get_reconcile_report", "GET", "/api/reconcile/reports/{id}"},
    {"ledger_tally", "GET", "/api/reconcile/ledger"},
    {"list_cases", "GET", "/api/cases"},
    {"get_case", "GET", "/api/cases/{id}"},
    {"case_summary", "GET", "/api/cases/summary"},
    {"assign_case", "POST", "/api/cases/{id}/assign"},
    {"comment_case", "POST", "/api/cases/{id}/comment"},
    {"set_case_status", "POST", "/api/cases/{id}/status"},
    {"link_case", "POST", "/api/cases/{id}/link"},
    {"bulk_update_cases", "POST", "/api/cases/bulk"},
    {"list_approvals", "GET", "/api/approvals"},
    {"get_approval", "GET", "/api/approvals/{id}"},
    {"approve_approval", "POST", "/api/approvals/{id}/approve"},
    {"reject_approval", "POST", "/api/approvals/{id}/reject"},
    {"resume_approval", "POST", "/api/approvals/{id}/resume"},
    {"posting_status", "GET", "/api/posting"},
    {"request_go_live", "POST", "/api/golive/requests"},
    {"approve_go_live", "POST", "/api/golive/requests/{id}/approve"},
    {"reject_go_live", "POST", "/api/golive/requests/{id}/reject"},
    {"push_dead_letters", "GET", "/api/push/dead"},
    {"replay_push_dead", "POST", "/api/push/dead/replay"},
    {"validate_script", "POST", "/api/script/validate"},
    {"list_event_types", "GET", "/api/events"},
    {"get_event_type", "GET", "/api/events/{name}"},
    {"upsert_event_type", "PUT", "/api/events/{name}"},
    {"validate_event_record", "POST", "/api/events/{name}/validate"},
    {"export_asyncapi", "GET", "/api/events/asyncapi"},
    {"event_log", "GET", "/api/events/log"},
    {"list_lookup_tables", "GET", "/api/lookups"},
    {"get_lookup_entries", "GET", "/api/lookups/{name}/entries"},
    {"resolve_lookup", "GET", "/api/lookups/{name}/resolve"},
    {"list_mocks", "GET", "/api/mocks"},
    {"list_examples", "GET", "/api/examples"},
    {"get_example", "GET", "/api/examples/{id}"},
    {"list_packages", "GET", "/api/packages"},
    {"install_package", "POST", "/api/packages/install"},
    {"uninstall_package", "DELETE", "/api/packages/{name}"},
    {"mock_calls", "GET", "/api/mocks/calls"},
    {"import_wsdl", "POST", "/api/soap/wsdl"},
    {"get_published_openapi", "GET", "/api/openapi/published"},
    {"get_sla_health", "GET", "/api/health/sla"},
    {"get_monthly_report", "GET", "/api/reports/monthly"},
    {"siem_status", "GET", "/api/siem/status"},
    {"poll_source", "POST", "/api/connectors/{node}/poll"},
    {"upsert_lookup_table", "PUT", "/api/lookups/{name}"},
    {"upsert_lookup_entries", "POST", "/api/lookups/{name}/entries"},
    {"delete_lookup_entries", "POST", "/api/lookups/{name}/entries/delete"},
    {"import_lookup_csv", "POST", "/api/lookups/{name}/import"},
    {"list_apps", "GET", "/api/apps"},
    {"get_app", "GET", "/api/apps/{id}"},
    {"upsert_app", "PUT", "/api/apps/{id}"},
    {"publish_app", "POST", "/api/apps/{id}/publish"},
    {"list_versions", "GET", "/api/versions"},
    {"get_version", "GET", "/api/versions/{n}"},
    {"diff_versions", "GET", "/api/versions/diff"},
    {"rollback", "POST", "/api/versions/{n}/rollback"},
};

// Looks a rule up by the exact text of method and pattern; no placeholder is matched here. Both
// parts are needed because one pattern can serve several methods, as GET and PUT on "/api/flow"
// do. The result points at the table's element, and is null when no rule has the pair, so callers
// assert on it before they read it.
const iam::RouteRule* route_rule(std::string_view method, std::string_view pattern) {
    for (const iam::RouteRule& rule : iam::RouteRule::table())
        if (rule.method == method && rule.pattern == pattern) return &rule;
    return nullptr;
}

// Takes one tool at a time: "remove_source" leads to the rule of DELETE "/api/sources/{key}", and
// its policy row must carry that rule's role and action. The names gathered on the way are then
// compared with the policy rows, so a tool can't escape the check by being left out of
// kToolRoutes.
TEST(ToolPolicies, EachToolHasTheRoleAndActionOfItsRoute) {
    std::set<std::string_view> classified;
    for (const ToolRouteCase& c : kToolRoutes) {
        SCOPED_TRACE(c.tool);
        // Insertion comes before the skip below, so tools without a route still count in the final
        // comparison. The set would swallow a repeated name silently; the returned flag is what
        // reveals it.
        EXPECT_TRUE(classified.insert(c.tool).second) << "listed twice";
        // For a tool without a route there is nothing to compare with: its role and action are not
        // checked in this loop, only its presence at the end.
        if (c.method.empty()) continue;
        const iam::RouteRule* rule = route_rule(c.method, c.pattern);
        // Fatal, because the rule is dereferenced below. A mistyped pattern thus ends the test at
        // this tool, and the later ones are not compared in that run.
        ASSERT_NE(rule, nullptr) << c.method << " " << c.pattern;
        // A rule may carry no role at all; such a route can't stand as the measure for a tool, and
        // reading the empty optional below would be undefined.
        ASSERT_TRUE(rule->min_role.has_value());
        const ToolPolicy policy = tool_policy(c.tool);
        // Compared in text form, so a mismatch prints both roles readably.
        EXPECT_EQ(policy.min_role.as_str(), rule->min_role->as_str());
        // An absent action is turned into text to be comparable with the rule's. A tool whose
        // success is not audited therefore passes only beside a route that names no action.
        EXPECT_EQ(policy.action.value_or(""), rule->action);
    }
    std::set<std::string_view> listed;
    for (const ToolPolicy& row : tool_policies()) listed.insert(row.name);
    // Equality works both ways: a policy row missing from kToolRoutes fails, and so does an entry
    // there without a row. Sets ignore order and repeated rows; the order test below covers those.
    EXPECT_EQ(classified, listed);
}

// One tool stands for two routes here, while kToolRoutes has room for one route per tool, so the
// upgrade route is checked apart.
TEST(ToolPolicies, AnUpgradeThroughInstallPackageIsAuditedAsAnInstall) {
    const iam::RouteRule* upgrade = route_rule("POST", "/api/packages/{name}/upgrade");
    ASSERT_NE(upgrade, nullptr);
    const ToolPolicy install = tool_policy("install_package");
    EXPECT_EQ(install.min_role.as_str(), upgrade->min_role->as_str());
    // Both names are pinned: the route records its own action, the tool the install action, so a
    // change on either side shows up here.
    EXPECT_EQ(upgrade->action, "package.upgrade");
    // The expected value is an optional too, so a row without an action fails the comparison
    // instead of being read.
    EXPECT_EQ(install.action, std::optional<std::string_view>("package.install"));
}

TEST(ToolPolicies, CatalogueDispatchAndPolicyRowsNameTheSameToolsInOrder) {
    const auto catalogue = build_tool_list();
    const auto policies = tool_policies();
    const auto routes = tool_routes();
    // The literal count catches a tool dropped from all three tables at once, which the
    // comparisons between them would not notice.
    ASSERT_EQ(catalogue.size(), 107u);
    // The sizes must agree before the loop, which indexes all three tables with one counter.
    ASSERT_EQ(policies.size(), catalogue.size());
    ASSERT_EQ(routes.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        // Position matters, not just membership: two swapped policy rows fail at both of their
        // indexes.
        EXPECT_EQ(policies[i].name, catalogue[i].name) << i;
        EXPECT_EQ(routes[i].name, catalogue[i].name) << i;
    }
}

TEST(ToolPolicies, ANameWithoutARowNeedsAdminAndHasNoAction) {
    // Near misses of "get_status", in wrong case and with a trailing space, show that the lookup
    // neither folds case nor trims.
    for (std::string_view name : {"", "Get_status", "get_status ", "no_such_tool"}) {
        const ToolPolicy p = tool_policy(name);
        EXPECT_EQ(p.min_role, iam::Role::Admin) << name;
        EXPECT_FALSE(p.action) << name;
    }
}

}  // namespace
}  // namespace kelm::api::mcp
