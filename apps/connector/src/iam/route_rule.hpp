// The access rule of every API route: its minimum role (or public) and, for
// routes that change something, the audit action, as the route declarations
// (iam/api_routes.hpp) give them. The access guard looks a request up here;
// the interface document lists the rows in table order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iam/role.hpp"

namespace kelm::iam {

// A successful lookup: what the guard needs to admit and audit the request.
struct RouteMatch {
    // Empty: public, no credential needed (differs from viewer, which still
    // needs an authenticated caller).
    std::optional<Role> min_role;
    // The audit action, empty when the route is not audited per request.
    std::string action;
    // Texts of the request segments that matched parameter segments, in
    // pattern order, still percent-encoded.
    std::vector<std::string> params;

    bool is_public() const { return !min_role.has_value(); }
};

struct RouteRule {
    std::string_view method;       // "GET", "POST", "PUT" or "DELETE"
    std::string_view pattern;      // "/api/cases/{id}/assign"
    std::optional<Role> min_role;  // empty: public
    std::string_view action;       // empty: not audited

    // "public" or the role word, as the interface document writes it.
    std::string_view min_role_word() const { return min_role ? min_role->as_str() : "public"; }

    // Every row, in the order that breaks ties between equally literal
    // matches.
    static std::span<const RouteRule> table();

    // The rule of a method and a raw request path (no query, not decoded).
    // /mcp and everything below /mcp/ is viewer, everything below /mock/ is
    // operator; HEAD is looked up as GET. No rule means the caller must be
    // admin.
    static std::optional<RouteMatch> lookup(std::string_view method, std::string_view path);
};

}  // namespace kelm::iam
