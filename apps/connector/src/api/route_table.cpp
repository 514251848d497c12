#include "api/route_table.hpp"

#include <array>

namespace kelm::api {
namespace {

constexpr std::array<RouteDef, 198> kRoutes{{
    {1, "api/health", "GET", "/api/health", kDefaultBodyLimit},
    {1, "api/health", "GET", "/api/ready", kDefaultBodyLimit},
    {1, "api/health", "GET", "/api/status", kDefaultBodyLimit},
    {1, "api/health", "GET", "/api/health/report", kDefaultBodyLimit},
    {2, "api/apps", "GET", "/api/apps", kAppsBodyLimit},
    {2, "api/apps", "POST", "/api/apps/validate", kAppsBodyLimit},
    {2, "api/apps", "GET", "/api/apps/{id}", kAppsBodyLimit},
    {2, "api/apps", "PUT", "/api/apps/{id}", kAppsBodyLimit},
    {2, "api/apps", "DELETE", "/api/apps/{id}", kAppsBodyLimit},
    {2, "api/apps", "POST", "/api/apps/{id}/publish", kAppsBodyLimit},
    {2, "api/apps", "POST", "/api/apps/{id}/unpublish", kAppsBodyLimit},
    {2, "api/apps", "POST", "/api/apps/{id}/revert", kAppsBodyLimit},
    {2, "api/apps", "GET", "/api/apps/{slug}/runtime", kAppsBodyLimit},
    {2, "api/apps", "POST", "/api/apps/{slug}/data/{source}", kAppsBodyLimit},
    {2, "api/apps", "POST", "/api/apps/{slug}/actions/{action}", kAppsBodyLimit},
    {3, "api/devices", "GET", "/api/devices", kDefaultBodyLimit},
    {3, "api/devices", "GET", "/api/devices/{id}", kDefaultBodyLimit},
    {4, "api/data", "GET", "/api/ws/live", kDefaultBodyLimit},
    {4, "api/data", "GET", "/api/history", kDefaultBodyLimit},
    {4, "api/data", "GET", "/api/history/devices", kDefaultBodyLimit},
    {4, "api/data", "GET", "/api/config", kDefaultBodyLimit},
    {4, "api/data", "POST", "/api/config/reload", kDefaultBodyLimit},
    {5, "api/deadletter", "GET", "/api/push/status", kDefaultBodyLimit},
    {5, "api/deadletter", "GET", "/api/push/dead", kDefaultBodyLimit},
    {5, "api/deadletter", "DELETE", "/api/push/dead", kDefaultBodyLimit},
    {5, "api/deadletter", "POST", "/api/push/dead/replay", kDefaultBodyLimit},
    {6, "api/flow", "GET", "/api/flow", kDefaultBodyLimit},
    {6, "api/flow", "PUT", "/api/flow", kDefaultBodyLimit},
    {6, "api/flow", "POST", "/api/flow/validate", kDefaultBodyLimit},
    {6, "api/flow", "POST", "/api/flow/test", kDefaultBodyLimit},
    {6, "api/flow", "GET", "/api/flow/last-record", kDefaultBodyLimit},
    {6, "api/flow", "GET", "/api/ws/flow", kDefaultBodyLimit},
    {7, "api/collab", "GET", "/api/ws/collab", kDefaultBodyLimit},
    {7, "api/collab", "GET", "/api/collab/draft", kDefaultBodyLimit},
    {7, "api/collab", "POST", "/api/collab/deploy", kDefaultBodyLimit},
    {7, "api/collab", "POST", "/api/collab/discard", kDefaultBodyLimit},
    {8, "api/script", "POST", "/api/script/validate", kDefaultBodyLimit},
    {8, "api/script", "POST", "/api/script/generate", kDefaultBodyLimit},
    {8, "api/script", "GET", "/api/script/ai-status", kDefaultBodyLimit},
    {9, "api/sources", "GET", "/api/sources", kDefaultBodyLimit},
    {9, "api/sources", "POST", "/api/sources", kDefaultBodyLimit},
    {9, "api/sources", "DELETE", "/api/sources/{key}", kDefaultBodyLimit},
    {9, "api/sources", "POST", "/api/sources/{key}/inject", kDefaultBodyLimit},
    {10, "api/hooks", "POST", "/api/hooks/{name}", kHooksBodyLimit},
    {11, "api/ingest", "POST", "/api/ingest/{source}/{id}", kDefaultBodyLimit},
    {12, "api/printers", "GET", "/api/printers", kDefaultBodyLimit},
    {12, "api/printers", "GET", "/api/printers/lines", kDefaultBodyLimit},
    {12, "api/printers", "POST", "/api/printers/import", kDefaultBodyLimit},
    {12, "api/printers", "GET", "/api/printers/jobs", kDefaultBodyLimit},
    {12, "api/printers", "GET", "/api/printers/{id}", kDefaultBodyLimit},
    {12, "api/printers", "PUT", "/api/printers/{id}", kDefaultBodyLimit},
    {12, "api/printers", "DELETE", "/api/printers/{id}", kDefaultBodyLimit},
    {12, "api/printers", "POST", "/api/printers/{id}/status", kDefaultBodyLimit},
    {12, "api/printers", "POST", "/api/printers/{id}/jobs", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/traceability/jobs", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/traceability/lots", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/traceability/recall", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/assurance/board", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/assurance/report", kDefaultBodyLimit},
    {13, "api/assurance", "POST", "/api/assurance/scan", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/assurance/scans", kDefaultBodyLimit},
    {13, "api/assurance", "GET", "/api/assurance/status", kDefaultBodyLimit},
    {14, "api/traces", "GET", "/api/openapi", kDefaultBodyLimit},
    {14, "api/traces", "PUT", "/api/openapi/{name}", kDefaultBodyLimit},
    {14, "api/traces", "GET", "/api/pipeline/trace/{invocation_id}", kDefaultBodyLimit},
    {14, "api/traces", "GET", "/api/pipeline/traces", kDefaultBodyLimit},
    {15, "api/backfill", "GET", "/api/backfill", kDefaultBodyLimit},
    {16, "api/alerts", "POST", "/api/obs/test", kDefaultBodyLimit},
    {17, "api/schedules", "GET", "/api/schedules", kDefaultBodyLimit},
    {17, "api/schedules", "POST", "/api/schedules/preview", kDefaultBodyLimit},
    {18, "api/events", "GET", "/api/events", kDefaultBodyLimit},
    {18, "api/events", "PUT", "/api/events", kDefaultBodyLimit},
    {18, "api/events", "GET", "/api/events/asyncapi", kDefaultBodyLimit},
    {18, "api/events", "GET", "/api/events/log", kDefaultBodyLimit},
    {18, "api/events", "GET", "/api/events/{name}", kDefaultBodyLimit},
    {18, "api/events", "PUT", "/api/events/{name}", kDefaultBodyLimit},
    {18, "api/events", "DELETE", "/api/events/{name}", kDefaultBodyLimit},
    {18, "api/events", "POST", "/api/events/{name}/validate", kDefaultBodyLimit},
    {18, "api/events", "GET", "/api/ws/events", kDefaultBodyLimit},
    {19, "api/lookups", "GET", "/api/lookups", kDefaultBodyLimit},
    {19, "api/lookups", "GET", "/api/lookups/{name}", kDefaultBodyLimit},
    {19, "api/lookups", "PUT", "/api/lookups/{name}", kDefaultBodyLimit},
    {19, "api/lookups", "DELETE", "/api/lookups/{name}", kDefaultBodyLimit},
    {19, "api/lookups", "GET", "/api/lookups/{name}/entries", kDefaultBodyLimit},
    {19, "api/lookups", "POST", "/api/lookups/{name}/entries", kDefaultBodyLimit},
    {19, "api/lookups", "POST", "/api/lookups/{name}/entries/delete", kDefaultBodyLimit},
    {19, "api/lookups", "POST", "/api/lookups/{name}/import", kLookupImportBodyLimit},
    {19, "api/lookups", "GET", "/api/lookups/{name}/csv", kDefaultBodyLimit},
    {19, "api/lookups", "GET", "/api/lookups/{name}/resolve", kDefaultBodyLimit},
    {20, "api/dlq", "GET", "/api/pipeline/dead-letters", kDefaultBodyLimit},
    {20, "api/dlq", "GET", "/api/pipeline/dead-letters/audit", kDefaultBodyLimit},
    {20, "api/dlq", "POST", "/api/pipeline/dead-letters/replay", kDefaultBodyLimit},
    {20, "api/dlq", "POST", "/api/pipeline/dead-letters/discard", kDefaultBodyLimit},
    {20, "api/dlq", "GET", "/api/pipeline/dead-letters/{id}", kDefaultBodyLimit},
    {20, "api/dlq", "PUT", "/api/pipeline/dead-letters/{id}", kDefaultBodyLimit},
    {20, "api/dlq", "POST", "/api/pipeline/dead-letters/{id}/replay", kDefaultBodyLimit},
    {20, "api/dlq", "POST", "/api/pipeline/dead-letters/{id}/discard", kDefaultBodyLimit},
    {21, "api/secrets", "GET", "/api/secrets", kDefaultBodyLimit},
    {21, "api/secrets", "PUT", "/api/secrets/{name}", kDefaultBodyLimit},
    {21, "api/secrets", "DELETE", "/api/secrets/{name}", kDefaultBodyLimit},
    {22, "api/versions", "GET", "/api/environment", kDefaultBodyLimit},
    {22, "api/versions", "GET", "/api/versions", kDefaultBodyLimit},
    {22, "api/versions", "GET", "/api/versions/diff", kDefaultBodyLimit},
    {22, "api/versions", "GET", "/api/versions/{n}", kDefaultBodyLimit},
    {22, "api/versions", "POST", "/api/versions/{n}/rollback", kDefaultBodyLimit},
    {22, "api/versions", "GET", "/api/vars", kDefaultBodyLimit},
    {22, "api/versions", "PUT", "/api/vars/{name}", kDefaultBodyLimit},
    {22, "api/versions", "DELETE", "/api/vars/{name}", kDefaultBodyLimit},
    {23, "api/promotions", "GET", "/api/promotion", kDefaultBodyLimit},
    {23, "api/promotions", "POST", "/api/promotions/send", kDefaultBodyLimit},
    {23, "api/promotions", "GET", "/api/promotions", kPromotionsBodyLimit},
    {23, "api/promotions", "POST", "/api/promotions", kPromotionsBodyLimit},
    {23, "api/promotions", "GET", "/api/promotions/{id}", kDefaultBodyLimit},
    {23, "api/promotions", "POST", "/api/promotions/{id}/approve", kDefaultBodyLimit},
    {23, "api/promotions", "POST", "/api/promotions/{id}/reject", kDefaultBodyLimit},
    {24, "api/reconcile", "GET", "/api/reconcile/reports", kDefaultBodyLimit},
    {24, "api/reconcile", "GET", "/api/reconcile/reports/{id}", kDefaultBodyLimit},
    {24, "api/reconcile", "GET", "/api/reconcile/reports/{id}/csv", kDefaultBodyLimit},
    {24, "api/reconcile", "GET", "/api/reconcile/ledger", kDefaultBodyLimit},
    {24, "api/reconcile", "GET", "/api/reconcile/ledger/entries", kDefaultBodyLimit},
    {25, "api/cases", "GET", "/api/cases", kDefaultBodyLimit},
    {25, "api/cases", "GET", "/api/cases/summary", kDefaultBodyLimit},
    {25, "api/cases", "GET", "/api/cases/csv", kDefaultBodyLimit},
    {25, "api/cases", "GET", "/api/cases/digest", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/digest", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/bulk", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/from-report/{id}", kDefaultBodyLimit},
    {25, "api/cases", "GET", "/api/cases/{id}", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/{id}/assign", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/{id}/comment", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/{id}/status", kDefaultBodyLimit},
    {25, "api/cases", "POST", "/api/cases/{id}/link", kDefaultBodyLimit},
    {26, "api/approvals", "GET", "/api/approvals", kDefaultBodyLimit},
    {26, "api/approvals", "GET", "/api/approvals/{id}", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/approvals/{id}/approve", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/approvals/{id}/reject", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/approvals/{id}/resume", kDefaultBodyLimit},
    {26, "api/approvals", "GET", "/api/posting", kDefaultBodyLimit},
    {26, "api/approvals", "GET", "/api/golive/requests", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/golive/requests", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/golive/requests/{id}/approve", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/golive/requests/{id}/reject", kDefaultBodyLimit},
    {26, "api/approvals", "POST", "/api/golive/requests/{id}/cancel", kDefaultBodyLimit},
    {27, "api/connectors", "GET", "/api/connectors", kDefaultBodyLimit},
    {27, "api/connectors", "GET", "/api/connectors/{node}/files", kDefaultBodyLimit},
    {27, "api/connectors", "POST", "/api/connectors/{node}/poll", kDefaultBodyLimit},
    {27, "api/connectors", "POST", "/api/soap/wsdl", kDefaultBodyLimit},
    {28, "api/mock", "GET", "/api/mocks", kDefaultBodyLimit},
    {28, "api/mock", "GET", "/api/mocks/calls", kDefaultBodyLimit},
    {28, "api/mock", "DELETE", "/api/mocks/calls", kDefaultBodyLimit},
    {28, "api/mock", "DELETE", "/api/mocks/{name}", kDefaultBodyLimit},
    {28, "api/mock", "PUT", "/api/mocks/{name}", kDefaultBodyLimit},
    {28, "api/mock", "POST", "/api/mocks/{name}/reset", kDefaultBodyLimit},
    {28, "api/mock", "GET", "/mock/{name}", kDefaultBodyLimit},
    {28, "api/mock", "POST", "/mock/{name}", kDefaultBodyLimit},
    {28, "api/mock", "PUT", "/mock/{name}", kDefaultBodyLimit},
    {28, "api/mock", "PATCH", "/mock/{name}", kDefaultBodyLimit},
    {28, "api/mock", "DELETE", "/mock/{name}", kDefaultBodyLimit},
    {28, "api/mock", "GET", "/mock/{name}/{*rest}", kDefaultBodyLimit},
    {28, "api/mock", "POST", "/mock/{name}/{*rest}", kDefaultBodyLimit},
    {28, "api/mock", "PUT", "/mock/{name}/{*rest}", kDefaultBodyLimit},
    {28, "api/mock", "PATCH", "/mock/{name}/{*rest}", kDefaultBodyLimit},
    {28, "api/mock", "DELETE", "/mock/{name}/{*rest}", kDefaultBodyLimit},
    {29, "api/examples", "GET", "/api/examples", kDefaultBodyLimit},
    {29, "api/examples", "GET", "/api/examples/{id}", kDefaultBodyLimit},
    {29, "api/examples", "POST", "/api/examples/{id}/render", kDefaultBodyLimit},
    {30, "api/packages", "GET", "/api/packages", kPackagesBodyLimit},
    {30, "api/packages", "GET", "/api/packages/catalogue", kPackagesBodyLimit},
    {30, "api/packages", "POST", "/api/packages/inspect", kPackagesBodyLimit},
    {30, "api/packages", "POST", "/api/packages/install", kPackagesBodyLimit},
    {30, "api/packages", "GET", "/api/packages/{name}", kPackagesBodyLimit},
    {30, "api/packages", "DELETE", "/api/packages/{name}", kPackagesBodyLimit},
    {30, "api/packages", "POST", "/api/packages/{name}/upgrade", kPackagesBodyLimit},
    {31, "api/insight", "GET", "/api/health/sla", kDefaultBodyLimit},
    {31, "api/insight", "GET", "/api/reports/months", kDefaultBodyLimit},
    {31, "api/insight", "GET", "/api/reports/monthly", kDefaultBodyLimit},
    {31, "api/insight", "POST", "/api/reports/monthly/send", kDefaultBodyLimit},
    {31, "api/insight", "GET", "/api/siem/status", kDefaultBodyLimit},
    {31, "api/insight", "POST", "/api/siem/test", kDefaultBodyLimit},
    {31, "api/insight", "GET", "/api/openapi/published", kDefaultBodyLimit},
    {31, "api/insight", "GET", "/api/openapi/published.yaml", kDefaultBodyLimit},
    {32, "api/discovery", "GET", "/api/discovery", kDefaultBodyLimit},
    {32, "api/discovery", "GET", "/api/mapping", kDefaultBodyLimit},
    {32, "api/discovery", "POST", "/api/mapping", kDefaultBodyLimit},
    {32, "api/discovery", "POST", "/api/mapping/csv", kDefaultBodyLimit},
    {33, "metrics", "GET", "/metrics", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/auth/config", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/auth/me", kDefaultBodyLimit},
    {34, "api/access", "POST", "/api/auth/logout", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/auth/oidc/login", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/auth/oidc/callback", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/auth/users", kDefaultBodyLimit},
    {34, "api/access", "PUT", "/api/auth/users/{id}", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/auth/tokens", kDefaultBodyLimit},
    {34, "api/access", "POST", "/api/auth/tokens", kDefaultBodyLimit},
    {34, "api/access", "DELETE", "/api/auth/tokens/{id}", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/audit", kDefaultBodyLimit},
    {34, "api/access", "GET", "/api/audit/csv", kDefaultBodyLimit},
}};

std::vector<std::string_view> split_after_root(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

enum SegmentKind { kLiteral = 0, kCapture = 1, kRest = 2 };

SegmentKind kind_of(std::string_view segment) {
    if (segment.starts_with("{*")) return kRest;
    if (segment.starts_with("{")) return kCapture;
    return kLiteral;
}

core::PathPatternIndex::SegmentKind index_kind(SegmentKind kind) {
    using Kind = core::PathPatternIndex::SegmentKind;
    return kind == kLiteral ? Kind::literal : kind == kCapture ? Kind::one : Kind::rest;
}

std::string_view capture_name(std::string_view segment) {
    segment.remove_prefix(segment.starts_with("{*") ? 2 : 1);
    segment.remove_suffix(1);
    return segment;
}

}  // namespace

std::span<const RouteDef> route_table() {
    return kRoutes;
}

bool is_auth_path(std::string_view path) {
    if (path.size() == 4) return path == "/api" || path == "/mcp";
    if (path.size() == 8 && path == "/metrics") return true;
    if (path.size() < 5) return false;
    if (path.starts_with("/api/") || path.starts_with("/mcp/")) return true;
    if (path.size() == 5) return path == "/mock";
    return path.starts_with("/mock/");
}

RouteMatcher::RouteMatcher(std::span<const RouteDef> routes) : routes_(routes) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
        PathEntry* entry = nullptr;
        for (auto& p : paths_)
            if (p.pattern == routes[i].pattern) entry = &p;
        if (entry == nullptr) {
            paths_.push_back(PathEntry{routes[i].pattern, split_after_root(routes[i].pattern), {}});
            entry = &paths_.back();
        }
        entry->routes.push_back(i);
    }
    std::vector<core::PathPatternIndex::Segment> segments;
    for (std::size_t index = 0; index < paths_.size(); ++index) {
        segments.clear();
        std::vector<int>& rank = ranks_.emplace_back();
        for (const std::string_view segment : paths_[index].segments) {
            const SegmentKind kind = kind_of(segment);
            segments.push_back({index_kind(kind), segment});
            // A rest capture ends the pattern: nothing after it is compared.
            if (rank.empty() || rank.back() != kRest) rank.push_back(static_cast<int>(kind));
        }
        index_.add(index, segments);
    }
}

std::optional<PathMatch> RouteMatcher::fit(std::size_t index, std::span<const std::string_view> request,
                                           std::string_view path) const {
    const PathEntry& entry = paths_[index];
    PathMatch candidate{index, {}};
    std::size_t i = 0;
    for (; i < entry.segments.size(); ++i) {
        const std::string_view segment = entry.segments[i];
        const SegmentKind kind = kind_of(segment);
        if (kind == kRest) {
            // The rest of the path, slashes included, at least one byte.
            if (i >= request.size()) return std::nullopt;
            const std::size_t offset = static_cast<std::size_t>(request[i].data() - path.data());
            const std::string_view rest = path.substr(offset);
            if (rest.empty()) return std::nullopt;
            candidate.params.emplace_back(capture_name(segment), rest);
            return candidate;
        }
        if (i >= request.size()) return std::nullopt;
        if (kind == kCapture) {
            if (request[i].empty()) return std::nullopt;
            candidate.params.emplace_back(capture_name(segment), request[i]);
        } else if (segment != request[i]) {
            return std::nullopt;
        }
    }
    if (i != request.size()) return std::nullopt;
    return candidate;
}

std::optional<PathMatch> RouteMatcher::match(std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    const std::vector<std::string_view> request = split_after_root(path);
    // The most literal pattern wins, segment by segment; between equals the
    // first in table order.
    std::optional<PathMatch> best;
    index_.for_each_candidate(request, [&](std::size_t index) {
        if (best && (ranks_[best->path_index] < ranks_[index] ||
                     (ranks_[best->path_index] == ranks_[index] && best->path_index < index)))
            return;
        if (auto candidate = fit(index, request, path)) best = std::move(candidate);
    });
    return best;
}

std::optional<std::size_t> RouteMatcher::route_for(std::size_t path_index, std::string_view method) const {
    const PathEntry& entry = paths_.at(path_index);
    for (const std::size_t r : entry.routes)
        if (routes_[r].method == method) return r;
    if (method == "HEAD") return route_for(path_index, "GET");
    return std::nullopt;
}

std::string RouteMatcher::allow_header(std::size_t path_index) const {
    std::string out;
    for (const std::size_t r : paths_.at(path_index).routes) {
        if (!out.empty()) out += ',';
        out += routes_[r].method;
        if (routes_[r].method == "GET") out += ",HEAD";
    }
    return out;
}

}  // namespace kelm::api
