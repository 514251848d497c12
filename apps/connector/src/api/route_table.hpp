// Every method route of the HTTP listener with its route group, request
// body limit and handler mode, read from the route declarations; the path
// matching the router relies on, and which paths the access checks guard.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/path_pattern_index.hpp"
#include "iam/api_routes.hpp"

namespace kelm::api {

using iam::kAppsBodyLimit;
using iam::kDefaultBodyLimit;
using iam::kHooksBodyLimit;
using iam::kLookupImportBodyLimit;
using iam::kPackagesBodyLimit;
using iam::kPromotionsBodyLimit;
using iam::RouteMode;

struct RouteDef {
    int group;                    // 1 to 34 in merge order; 33 is /metrics
    std::string_view group_name;  // "api/flow", "metrics"
    std::string_view method;      // "GET", "POST", "PUT", "PATCH", "DELETE"
    std::string_view pattern;     // literal segments, {name} and {*rest}
    std::size_t body_limit;
    RouteMode mode;
};

// The 198 method routes of the route declarations in registration order:
// by group in merge order, in declaration order inside a group.
std::span<const RouteDef> route_table();

// The index in route_table() of a method route; none when it has no row.
std::optional<std::size_t> route_index(std::string_view method, std::string_view pattern);

// Whether the access checks guard a raw path: /api, /mcp, /metrics, /mock
// and everything below /api/, /mcp/ and /mock/. Bytes, case-sensitive.
bool is_auth_path(std::string_view path);

// A path that matched one of the route table's patterns.
struct PathMatch {
    std::size_t path_index = 0;  // into RouteMatcher::paths()
    // Captured segments by capture name, still percent-encoded.
    std::vector<std::pair<std::string_view, std::string_view>> params;
};

// Matches raw paths against the table's distinct patterns: at each segment
// a literal beats {name}, which beats {*rest}; captures need non-empty text;
// a trailing slash makes another path.
class RouteMatcher {
public:
    struct PathEntry {
        std::string_view pattern;
        std::vector<std::string_view> segments;  // after the leading '/'
        std::vector<std::size_t> routes;         // into route_table(), registration order
    };

    explicit RouteMatcher(std::span<const RouteDef> routes);

    std::optional<PathMatch> match(std::string_view path) const;
    const std::vector<PathEntry>& paths() const { return paths_; }
    // The route of a method on a matched path; HEAD falls back to GET.
    std::optional<std::size_t> route_for(std::size_t path_index, std::string_view method) const;
    // "GET,HEAD,PUT": the path's methods in registration order, HEAD after GET.
    std::string allow_header(std::size_t path_index) const;

private:
    // The path as pattern `index` reads it, when it fits.
    std::optional<PathMatch> fit(std::size_t index, std::span<const std::string_view> request,
                                 std::string_view path) const;

    std::span<const RouteDef> routes_;
    std::vector<PathEntry> paths_;
    // Each path's segment kinds up to its rest capture (literal < {name} <
    // {*rest}), compared in order: the lower rank is the more literal path.
    std::vector<std::vector<int>> ranks_;
    core::PathPatternIndex index_;
};

}  // namespace kelm::api
