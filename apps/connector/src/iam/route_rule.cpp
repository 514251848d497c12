#include "iam/route_rule.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/path_pattern_index.hpp"

namespace kelm::iam {
namespace {

constexpr std::optional<Role> kPublic = std::nullopt;

// Table order breaks ties between rows with equally many literal segments.
constexpr std::array<RouteRule, 192> kRules{{
    {"GET", "/api/health", kPublic, ""},
    {"GET", "/api/ready", kPublic, ""},
    {"GET", "/api/auth/config", kPublic, ""},
    {"GET", "/api/auth/oidc/login", kPublic, ""},
    {"GET", "/api/auth/oidc/callback", kPublic, ""},
    {"POST", "/api/hooks/{name}", kPublic, ""},
    {"GET", "/api/auth/me", Role::Viewer, ""},
    {"POST", "/api/auth/logout", Role::Viewer, "auth.logout"},
    {"GET", "/api/auth/users", Role::Admin, ""},
    {"PUT", "/api/auth/users/{id}", Role::Admin, "user.update"},
    {"GET", "/api/auth/tokens", Role::Admin, ""},
    {"POST", "/api/auth/tokens", Role::Admin, "token.create"},
    {"DELETE", "/api/auth/tokens/{id}", Role::Admin, "token.revoke"},
    {"GET", "/api/audit", Role::Admin, ""},
    {"GET", "/api/audit/csv", Role::Admin, "audit.export"},
    {"GET", "/api/secrets", Role::Admin, ""},
    {"PUT", "/api/secrets/{name}", Role::Admin, "secret.set"},
    {"DELETE", "/api/secrets/{name}", Role::Admin, "secret.delete"},
    {"GET", "/api/status", Role::Viewer, ""},
    {"GET", "/api/health/report", Role::Viewer, ""},
    {"GET", "/api/health/sla", Role::Viewer, ""},
    {"GET", "/api/devices", Role::Viewer, ""},
    {"GET", "/api/devices/{id}", Role::Viewer, ""},
    {"GET", "/api/ws/live", Role::Viewer, ""},
    {"GET", "/api/history", Role::Viewer, ""},
    {"GET", "/api/history/devices", Role::Viewer, ""},
    {"GET", "/metrics", Role::Viewer, ""},
    {"GET", "/api/config", Role::Admin, ""},
    {"POST", "/api/config/reload", Role::Admin, "config.reload"},
    {"GET", "/api/flow", Role::Viewer, ""},
    {"PUT", "/api/flow", Role::Editor, "flow.deploy"},
    {"POST", "/api/flow/validate", Role::Viewer, ""},
    {"POST", "/api/flow/test", Role::Editor, ""},
    {"GET", "/api/flow/last-record", Role::Viewer, ""},
    {"GET", "/api/ws/flow", Role::Viewer, ""},
    {"GET", "/api/ws/collab", Role::Viewer, ""},
    {"GET", "/api/collab/draft", Role::Viewer, ""},
    {"POST", "/api/collab/deploy", Role::Editor, "flow.deploy"},
    {"POST", "/api/collab/discard", Role::Editor, "flow.discard"},
    {"POST", "/api/script/validate", Role::Viewer, ""},
    {"POST", "/api/script/generate", Role::Editor, ""},
    {"GET", "/api/script/ai-status", Role::Viewer, ""},
    {"GET", "/api/openapi", Role::Viewer, ""},
    {"PUT", "/api/openapi/{name}", Role::Editor, "openapi.upsert"},
    {"GET", "/api/openapi/published", Role::Viewer, ""},
    {"GET", "/api/openapi/published.yaml", Role::Viewer, ""},
    {"GET", "/api/sources", Role::Viewer, ""},
    {"POST", "/api/sources", Role::Editor, "source.add"},
    {"DELETE", "/api/sources/{key}", Role::Editor, "source.remove"},
    {"POST", "/api/sources/{key}/inject", Role::Operator, "source.inject"},
    {"POST", "/api/ingest/{source}/{id}", Role::Operator, ""},
    {"GET", "/api/printers", Role::Viewer, ""},
    {"GET", "/api/printers/lines", Role::Viewer, ""},
    {"GET", "/api/printers/jobs", Role::Viewer, ""},
    {"POST", "/api/printers/import", Role::Editor, "printer.import"},
    {"GET", "/api/printers/{id}", Role::Viewer, ""},
    {"PUT", "/api/printers/{id}", Role::Editor, "printer.upsert"},
    {"DELETE", "/api/printers/{id}", Role::Editor, "printer.remove"},
    {"POST", "/api/printers/{id}/status", Role::Operator, ""},
    {"POST", "/api/printers/{id}/jobs", Role::Operator, "printer.job"},
    {"GET", "/api/traceability/jobs", Role::Viewer, ""},
    {"GET", "/api/traceability/lots", Role::Viewer, ""},
    {"GET", "/api/traceability/recall", Role::Viewer, ""},
    {"GET", "/api/assurance/board", Role::Viewer, ""},
    {"GET", "/api/assurance/report", Role::Viewer, ""},
    {"POST", "/api/assurance/scan", Role::Operator, "assurance.scan"},
    {"GET", "/api/assurance/scans", Role::Viewer, ""},
    {"GET", "/api/assurance/status", Role::Viewer, ""},
    {"GET", "/api/pipeline/trace/{id}", Role::Viewer, ""},
    {"GET", "/api/pipeline/traces", Role::Viewer, ""},
    {"GET", "/api/pipeline/dead-letters", Role::Viewer, ""},
    {"GET", "/api/pipeline/dead-letters/audit", Role::Viewer, ""},
    {"POST", "/api/pipeline/dead-letters/replay", Role::Operator, "deadletter.replay_bulk"},
    {"POST", "/api/pipeline/dead-letters/discard", Role::Operator, "deadletter.discard_bulk"},
    {"GET", "/api/pipeline/dead-letters/{id}", Role::Viewer, ""},
    {"PUT", "/api/pipeline/dead-letters/{id}", Role::Operator, "deadletter.edit"},
    {"POST", "/api/pipeline/dead-letters/{id}/replay", Role::Operator, "deadletter.replay"},
    {"POST", "/api/pipeline/dead-letters/{id}/discard", Role::Operator, "deadletter.discard"},
    {"GET", "/api/push/status", Role::Viewer, ""},
    {"GET", "/api/push/dead", Role::Viewer, ""},
    {"DELETE", "/api/push/dead", Role::Operator, "push_dead.purge"},
    {"POST", "/api/push/dead/replay", Role::Operator, "push_dead.replay"},
    {"GET", "/api/reconcile/reports", Role::Viewer, ""},
    {"GET", "/api/reconcile/reports/{id}", Role::Viewer, ""},
    {"GET", "/api/reconcile/reports/{id}/csv", Role::Viewer, ""},
    {"GET", "/api/reconcile/ledger", Role::Viewer, ""},
    {"GET", "/api/reconcile/ledger/entries", Role::Viewer, ""},
    {"GET", "/api/cases", Role::Viewer, ""},
    {"GET", "/api/cases/summary", Role::Viewer, ""},
    {"GET", "/api/cases/csv", Role::Viewer, ""},
    {"GET", "/api/cases/digest", Role::Viewer, ""},
    {"POST", "/api/cases/digest", Role::Operator, "case.digest"},
    {"POST", "/api/cases/bulk", Role::Operator, "case.bulk"},
    {"POST", "/api/cases/from-report/{id}", Role::Operator, "case.from_report"},
    {"GET", "/api/cases/{id}", Role::Viewer, ""},
    {"POST", "/api/cases/{id}/assign", Role::Operator, "case.assign"},
    {"POST", "/api/cases/{id}/comment", Role::Operator, "case.comment"},
    {"POST", "/api/cases/{id}/status", Role::Operator, "case.status"},
    {"POST", "/api/cases/{id}/link", Role::Operator, "case.link"},
    {"GET", "/api/approvals", Role::Viewer, ""},
    {"GET", "/api/approvals/{id}", Role::Viewer, ""},
    {"POST", "/api/approvals/{id}/approve", Role::Operator, "approval.approve"},
    {"POST", "/api/approvals/{id}/reject", Role::Operator, "approval.reject"},
    {"POST", "/api/approvals/{id}/resume", Role::Operator, "approval.resume"},
    {"GET", "/api/posting", Role::Viewer, ""},
    {"GET", "/api/golive/requests", Role::Viewer, ""},
    {"POST", "/api/golive/requests", Role::Editor, "golive.request"},
    {"POST", "/api/golive/requests/{id}/approve", Role::Operator, "golive.approve"},
    {"POST", "/api/golive/requests/{id}/reject", Role::Operator, "golive.reject"},
    {"POST", "/api/golive/requests/{id}/cancel", Role::Editor, "golive.cancel"},
    {"GET", "/api/discovery", Role::Viewer, ""},
    {"GET", "/api/discovery/pi", Role::Viewer, ""},
    {"GET", "/api/mapping", Role::Viewer, ""},
    {"POST", "/api/mapping", Role::Editor, "mapping.update"},
    {"POST", "/api/mapping/csv", Role::Editor, "mapping.import"},
    {"GET", "/api/backfill", Role::Viewer, ""},
    {"GET", "/api/schedules", Role::Viewer, ""},
    {"POST", "/api/schedules/preview", Role::Viewer, ""},
    {"GET", "/api/obs/alerts", Role::Viewer, ""},
    {"GET", "/api/obs/series", Role::Viewer, ""},
    {"GET", "/api/obs/traces", Role::Viewer, ""},
    {"POST", "/api/obs/test", Role::Operator, "alerts.test"},
    {"GET", "/api/siem/status", Role::Viewer, ""},
    {"POST", "/api/siem/test", Role::Operator, "siem.test"},
    {"GET", "/api/reports/months", Role::Viewer, ""},
    {"GET", "/api/reports/monthly", Role::Viewer, ""},
    {"POST", "/api/reports/monthly/send", Role::Operator, "report.send"},
    {"GET", "/api/events", Role::Viewer, ""},
    {"PUT", "/api/events", Role::Editor, "catalogue.bulk_upsert"},
    {"GET", "/api/events/asyncapi", Role::Viewer, ""},
    {"GET", "/api/events/log", Role::Viewer, ""},
    {"GET", "/api/events/{name}", Role::Viewer, ""},
    {"PUT", "/api/events/{name}", Role::Editor, "catalogue.upsert"},
    {"DELETE", "/api/events/{name}", Role::Editor, "catalogue.delete"},
    {"POST", "/api/events/{name}/validate", Role::Viewer, ""},
    {"GET", "/api/ws/events", Role::Viewer, ""},
    {"GET", "/api/lookups", Role::Viewer, ""},
    {"GET", "/api/lookups/{name}", Role::Viewer, ""},
    {"PUT", "/api/lookups/{name}", Role::Editor, "lookup.upsert_table"},
    {"DELETE", "/api/lookups/{name}", Role::Editor, "lookup.delete_table"},
    {"GET", "/api/lookups/{name}/entries", Role::Viewer, ""},
    {"POST", "/api/lookups/{name}/entries", Role::Editor, "lookup.upsert_entries"},
    {"POST", "/api/lookups/{name}/entries/delete", Role::Editor, "lookup.delete_entries"},
    {"POST", "/api/lookups/{name}/import", Role::Editor, "lookup.import"},
    {"GET", "/api/lookups/{name}/csv", Role::Viewer, ""},
    {"GET", "/api/lookups/{name}/resolve", Role::Viewer, ""},
    {"GET", "/api/apps", Role::Viewer, ""},
    {"POST", "/api/apps/validate", Role::Editor, ""},
    {"GET", "/api/apps/{id}", Role::Editor, ""},
    {"PUT", "/api/apps/{id}", Role::Editor, "app.upsert"},
    {"DELETE", "/api/apps/{id}", Role::Editor, "app.delete"},
    {"POST", "/api/apps/{id}/publish", Role::Editor, "app.publish"},
    {"POST", "/api/apps/{id}/unpublish", Role::Editor, "app.unpublish"},
    {"POST", "/api/apps/{id}/revert", Role::Editor, "app.revert"},
    {"GET", "/api/apps/{slug}/runtime", Role::Viewer, ""},
    {"POST", "/api/apps/{slug}/data/{source}", Role::Viewer, ""},
    {"POST", "/api/apps/{slug}/actions/{action}", Role::Viewer, "app.action"},
    {"GET", "/api/environment", Role::Viewer, ""},
    {"GET", "/api/versions", Role::Viewer, ""},
    {"GET", "/api/versions/diff", Role::Viewer, ""},
    {"GET", "/api/versions/{n}", Role::Viewer, ""},
    {"POST", "/api/versions/{n}/rollback", Role::Editor, "flow.rollback"},
    {"GET", "/api/vars", Role::Editor, ""},
    {"PUT", "/api/vars/{name}", Role::Admin, "var.set"},
    {"DELETE", "/api/vars/{name}", Role::Admin, "var.delete"},
    {"GET", "/api/promotion", Role::Viewer, ""},
    {"POST", "/api/promotions/send", Role::Editor, "promotion.send"},
    {"GET", "/api/promotions", Role::Viewer, ""},
    {"POST", "/api/promotions", Role::Editor, "promotion.receive"},
    {"GET", "/api/promotions/{id}", Role::Viewer, ""},
    {"POST", "/api/promotions/{id}/approve", Role::Editor, "promotion.approve"},
    {"POST", "/api/promotions/{id}/reject", Role::Editor, "promotion.reject"},
    {"GET", "/api/connectors", Role::Viewer, ""},
    {"GET", "/api/connectors/{node}/files", Role::Viewer, ""},
    {"POST", "/api/connectors/{node}/poll", Role::Operator, "connector.poll"},
    {"POST", "/api/soap/wsdl", Role::Editor, ""},
    {"GET", "/api/examples", Role::Viewer, ""},
    {"GET", "/api/examples/{id}", Role::Viewer, ""},
    {"POST", "/api/examples/{id}/render", Role::Viewer, ""},
    {"GET", "/api/mocks", Role::Viewer, ""},
    {"GET", "/api/mocks/calls", Role::Viewer, ""},
    {"DELETE", "/api/mocks/calls", Role::Operator, "mock.clear_calls"},
    {"PUT", "/api/mocks/{name}", Role::Editor, "mock.upsert"},
    {"DELETE", "/api/mocks/{name}", Role::Editor, "mock.delete"},
    {"POST", "/api/mocks/{name}/reset", Role::Operator, "mock.reset"},
    {"GET", "/api/packages", Role::Viewer, ""},
    {"GET", "/api/packages/catalogue", Role::Viewer, ""},
    {"GET", "/api/packages/{name}", Role::Viewer, ""},
    {"POST", "/api/packages/inspect", Role::Admin, ""},
    {"POST", "/api/packages/install", Role::Admin, "package.install"},
    {"POST", "/api/packages/{name}/upgrade", Role::Admin, "package.upgrade"},
    {"DELETE", "/api/packages/{name}", Role::Admin, "package.uninstall"},
}};

// Splits at every '/' keeping empty segments: "/a/" gives "", "a", "".
template <class F>
void for_each_segment(std::string_view path, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            f(path.substr(start));
            return;
        }
        f(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    for_each_segment(path, [&](std::string_view s) { out.push_back(s); });
    return out;
}

// The rows of one method filed by the path segments after the root.
struct MethodRules {
    std::string_view method;
    core::PathPatternIndex index;
};

std::vector<MethodRules> build_rule_index() {
    std::vector<MethodRules> out;
    std::vector<core::PathPatternIndex::Segment> segments;
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        const RouteRule& rule = kRules[i];
        auto it = std::ranges::find(out, rule.method, &MethodRules::method);
        if (it == out.end()) it = out.insert(out.end(), MethodRules{rule.method, {}});
        segments.clear();
        bool root = true;
        for_each_segment(rule.pattern, [&](std::string_view segment) {
            // Every pattern starts at the root: its first segment is empty.
            if (std::exchange(root, false)) return;
            const bool capture = !segment.empty() && segment.front() == '{';
            segments.push_back({capture ? core::PathPatternIndex::SegmentKind::one
                                        : core::PathPatternIndex::SegmentKind::literal,
                                segment});
        });
        it->index.add(i, segments);
    }
    return out;
}

// The segment count of a row that fits `request`, with its captures; none
// when it does not fit.
std::optional<std::size_t> fit_rule(const RouteRule& rule, std::span<const std::string_view> request,
                                    std::vector<std::string_view>& params) {
    params.clear();
    std::size_t index = 0;
    std::size_t literals = 0;
    bool fits = true;
    for_each_segment(rule.pattern, [&](std::string_view segment) {
        if (!fits) return;
        if (index >= request.size()) {
            fits = false;
            return;
        }
        const std::string_view actual = request[index++];
        if (!segment.empty() && segment.front() == '{') {
            if (actual.empty())
                fits = false;
            else
                params.push_back(actual);
        } else if (segment == actual) {
            ++literals;
        } else {
            fits = false;
        }
    });
    if (!fits || index != request.size()) return std::nullopt;
    return literals;
}

}  // namespace

std::span<const RouteRule> RouteRule::table() {
    return kRules;
}

std::optional<RouteMatch> RouteRule::lookup(std::string_view method, std::string_view path) {
    if (path == "/mcp" || path.starts_with("/mcp/")) return RouteMatch{Role::Viewer, {}, {}};
    if (path.starts_with("/mock/")) return RouteMatch{Role::Operator, {}, {}};
    // Every row's pattern starts at the root.
    if (!path.starts_with('/')) return std::nullopt;
    const std::string_view name = method == "HEAD" ? std::string_view("GET") : method;
    static const std::vector<MethodRules> by_method = build_rule_index();
    const auto rules = std::ranges::find(by_method, name, &MethodRules::method);
    if (rules == by_method.end()) return std::nullopt;

    const std::vector<std::string_view> request = split_segments(path);
    // The row with the most literal segments wins; between equals the first
    // in table order.
    std::optional<std::size_t> best;
    std::size_t best_literals = 0;
    std::vector<std::string_view> best_params;
    std::vector<std::string_view> params;
    rules->index.for_each_candidate(std::span(request).subspan(1), [&](std::size_t i) {
        const auto literals = fit_rule(kRules[i], request, params);
        if (!literals) return;
        if (!best || *literals > best_literals || (*literals == best_literals && i < *best)) {
            best = i;
            best_literals = *literals;
            best_params = params;
        }
    });
    if (!best) return std::nullopt;
    const RouteRule& rule = kRules[*best];
    RouteMatch match{rule.min_role, std::string(rule.action), {}};
    match.params.assign(best_params.begin(), best_params.end());
    return match;
}

}  // namespace kelm::iam
