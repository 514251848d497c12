/*
 * Describes the management API by walking the route rule table and writing one operation per row
 * into the caller's paths object. The path gives the tag, operation id and parameters, and the
 * rule gives the role, security and audit action, so a new row is published without an edit here.
 * Summaries come from a separate lookup, with method and path as the fallback. The MCP endpoint is
 * added by hand after the loop.
 */
#include "apidoc/management_operations.hpp"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "apidoc/openapi_builders.hpp"
#include "iam/route_rule.hpp"

namespace kelm::apidoc {

namespace {

struct TagRow {
    std::string_view segment;
    std::string_view tag;
};

// Segments are compared whole, which is why `promotion` and `promotions` each have a row. A
// segment that is not listed ends up under "Other".
constexpr TagRow kTagRows[] = {
    {"ready", "Health and status"},      {"health", "Health and status"},
    {"status", "Health and status"},     {"metrics", "Health and status"},
    {"auth", "Identity, audit and secrets"}, {"audit", "Identity, audit and secrets"},
    {"secrets", "Identity, audit and secrets"}, {"flow", "Flow and releases"},
    {"vars", "Flow and releases"},       {"script", "Flow and releases"},
    {"openapi", "Flow and releases"},    {"versions", "Flow and releases"},
    {"promotion", "Flow and releases"},  {"promotions", "Flow and releases"},
    {"environment", "Flow and releases"}, {"ws", "Sources and data"},
    {"soap", "Sources and data"},        {"ingest", "Sources and data"},
    {"sources", "Sources and data"},     {"mapping", "Sources and data"},
    {"devices", "Sources and data"},     {"history", "Sources and data"},
    {"backfill", "Sources and data"},    {"schedules", "Sources and data"},
    {"discovery", "Sources and data"},   {"connectors", "Sources and data"},
    {"printers", "Printers"},            {"assurance", "Printers"},
    {"traceability", "Printers"},        {"push", "Operations"},
    {"pipeline", "Operations"},          {"reconcile", "Operations"},
    {"cases", "Finance controls"},       {"golive", "Finance controls"},
    {"posting", "Finance controls"},     {"approvals", "Finance controls"},
    {"events", "Events and lookups"},    {"lookups", "Events and lookups"},
    {"apps", "Apps"},                    {"obs", "Monitoring and reporting"},
    {"siem", "Monitoring and reporting"}, {"reports", "Monitoring and reporting"},
    {"config", "Configuration"},         {"mocks", "Mock services"},
    {"examples", "Examples"},
};

std::string_view first_segment(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    // The slash belongs to the prefix: `/api/ready` gives `ready`, but a bare `/api` stays `api`
    // and `/apis/x` gives `apis`.
    if (path.starts_with("api/")) path.remove_prefix(4);
    return path.substr(0, path.find('/'));
}

std::string lower_method(std::string_view method) {
    std::string out(method);
    // Changes ASCII letters only, so the result does not depend on the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Collects the segments that are wholly in braces, from left to right:
// `/api/apps/{slug}/data/{source}` gives `slug`, then `source`.
json path_parameters(std::string_view path) {
    json parameters = json::array();
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // The size check comes first because the leading slash yields an empty segment, on which
        // `front()` would be undefined.
        if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
            parameters.push_back(json{{"name", segment.substr(1, segment.size() - 2)},
                                      {"in", "path"},
                                      {"required", true},
                                      {"schema", {{"type", "string"}}}});
        }
        // Must leave before the next step: `npos + 1` wraps to 0, so nothing would be removed and
        // the loop would never end.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parameters;
}

json object_content() { return json{{"application/json", {{"schema", {{"type", "object"}}}}}}; }

json responses_for(bool is_public) {
    json responses{{"200", {{"description", "OK"}, {"content", object_content()}}}};
    responses["400"] = json_body("Bad request", error_ref());
    // A public route asks for no credentials, so it has no 401 to document.
    if (!is_public) responses["401"] = json_body("Missing or invalid credentials", error_ref());
    responses["403"] = json_body("The caller's role is below the minimum", error_ref());
    responses["404"] = json_body("Not found", error_ref());
    responses["422"] = json_body("Validation failed", error_ref());
    return responses;
}

json bearer_security() { return json::array({json{{"bearerAuth", json::array()}}}); }

json mcp_operation() {
    return json{{"operationId", "mcp"},
                {"tags", json::array({"Other"})},
                {"summary", "MCP server for AI agents (streamable HTTP; connector.mcp.enabled)"},
                {"description",
                 "Model Context Protocol endpoint; tools mirror the REST handlers. Same bearer token and Host / "
                 "Origin checks as /api."},
                {"security", bearer_security()},
                {"requestBody", {{"required", true}, {"content", object_content()}}},
                {"responses", {{"200", {{"description", "MCP response (JSON or an event stream)"}}}}}};
}

}  // namespace

std::string_view management_tag(std::string_view path) {
    const std::string_view segment = first_segment(path);
    for (const auto& row : kTagRows)
        if (row.segment == segment) return row.tag;
    return "Other";
}

void add_management_operations(json& paths) {
    for (const auto& rule : iam::RouteRule::table()) {
        // Each webhook is described under its own path instead.
        if (rule.pattern == "/api/hooks/{name}") continue;
        // OpenAPI names the methods of a path in lower case, while the summary lookup below
        // expects the rule's upper-case form.
        const std::string method = lower_method(rule.method);
        const bool is_public = rule.min_role_word() == "public";
        const auto summary = management_summary(rule.method, rule.pattern);
        // A public route gets an empty security list, which in OpenAPI means that no scheme is
        // required. The id is the method joined to the cleaned pattern: GET `/api/health` becomes
        // `get__api_health`, with one underscore from the join and one from the leading slash.
        json operation{
            {"operationId", method + "_" + to_identifier(rule.pattern)},
            {"tags", json::array({management_tag(rule.pattern)})},
            {"summary", summary ? std::string(*summary) : std::string(rule.method) + " " + std::string(rule.pattern)},
            {"security", is_public ? json::array() : bearer_security()},
            {"parameters", path_parameters(rule.pattern)},
            {"responses", responses_for(is_public)},
            {"x-required-role", rule.min_role_word()},
        };
        // Left out rather than written empty, so a reader can test for its presence.
        if (!rule.action.empty()) operation["x-audit-action"] = rule.action;
        // Compares the lower-case copy, not `rule.method`. The body is marked optional, as the
        // table does not say which routes need one.
        if (method == "post" || method == "put" || method == "patch")
            operation["requestBody"] = json{{"required", false}, {"content", object_content()}};
        if (rule.pattern.starts_with("/api/ws/"))
            operation["description"] = "WebSocket upgrade. Browsers pass the token as `?token=`.";
        // Sets one method inside the path entry, so GET and PUT of `/api/flow` sit side by side.
        // An earlier operation with the same path and method is replaced.
        paths[std::string(rule.pattern)][method] = std::move(operation);
    }
    // Unlike the rows above, this replaces the whole path entry, including other methods already
    // there.
    paths["/mcp"] = json{{"post", mcp_operation()}};
}

}  // namespace kelm::apidoc
