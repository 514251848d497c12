// Every route of the HTTP API declared once: method, pattern, route group,
// body limit, minimum role, audit action and how its handler runs. The
// router's table, the access rules and the mount step are all read from
// here, so a route cannot be in one and missing from another.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "iam/role.hpp"

namespace kelm::iam {

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;        // 2 MiB
inline constexpr std::size_t kAppsBodyLimit = 1'048'576;           // 1 MiB
inline constexpr std::size_t kPackagesBodyLimit = 0x810000;        // 8 MiB + 64 KiB
inline constexpr std::size_t kLookupImportBodyLimit = 33'554'432;  // 32 MiB
inline constexpr std::size_t kPromotionsBodyLimit = 34'603'008;    // 33 MiB
// The largest `max_body_bytes` a webhook may set; each call is held to its
// own hook's limit before the body is read.
inline constexpr std::size_t kHooksBodyLimit = 16'777'216;  // 16 MiB

// How a route's handler runs.
enum class RouteMode {
    at_once,   // never blocks: answers on the I/O thread
    blocking,  // may block (SQLite, provider calls): on the blocking runner
    deferred,  // answers later through its callback, from any thread
    pending,   // routed, no handler yet: answers 503 "... is not available yet"
    unrouted,  // an access rule only: the router has no such route
};

// The route groups in merge order; a route's group number is its place
// here, counted from 1.
inline constexpr std::string_view kRouteGroups[] = {
    "api/health",    "api/apps",      "api/devices",    "api/data",     "api/deadletter", "api/flow",
    "api/collab",    "api/script",    "api/sources",    "api/hooks",    "api/ingest",     "api/printers",
    "api/assurance", "api/traces",    "api/backfill",   "api/alerts",   "api/schedules",  "api/events",
    "api/lookups",   "api/dlq",       "api/secrets",    "api/versions", "api/promotions", "api/reconcile",
    "api/cases",     "api/approvals", "api/connectors", "api/mock",     "api/examples",   "api/packages",
    "api/insight",   "api/discovery", "metrics",        "api/access",
};

// Whether a route's access rule is a row of the rule table or comes from a
// prefix rule of the lookup (everything below /mock/ is operator).
enum class RuleSource { row, prefix };

struct ApiRoute {
    std::string_view method;   // "GET", "POST", "PUT", "PATCH", "DELETE"
    std::string_view pattern;  // literal segments, {name} and {*rest}
    std::string_view group;    // one of kRouteGroups; empty when unrouted
    std::size_t body_limit;
    std::optional<Role> min_role;  // empty: public
    std::string_view action;       // empty: not audited per request
    RouteMode mode;
    RuleSource rule = RuleSource::row;
};

// Every route. The order is the rule table's: between rules with equally
// many literal segments the earlier wins. The router takes its rows
// grouped in merge order, keeping this order inside a group.
std::span<const ApiRoute> api_routes();

// The group's number in merge order, 0 when it is not one of kRouteGroups.
int route_group_number(std::string_view group);

}  // namespace kelm::iam
