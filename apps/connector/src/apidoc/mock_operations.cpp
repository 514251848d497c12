/*
 * Turns registered mock services into OpenAPI path items, written into the `paths` of a shared
 * DocumentParts. An endpoint's method text becomes lower-case OpenAPI methods, its path a template
 * path with variable names, its query rules parameters and its canned answers responses; one
 * operation per method is then stored under the path. A map of path shapes lives across the whole
 * run, so the order of services and endpoints decides which spelling of a template path is kept
 * and which of two clashing operations remains.
 */
#include "apidoc/mock_operations.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelm::apidoc {

namespace {

// Lower case, because methods_of lowers the text before it searches here. A method outside this
// list, such as TRACE, gives an endpoint no operation.
constexpr std::array<std::string_view, 7> kKnownMethods{"get", "put", "post", "head", "patch", "delete", "options"};
// What a `*` method expands to. HEAD and OPTIONS are left out and appear only when an endpoint
// names them.
constexpr std::array<std::string_view, 5> kAnyMethod{"get", "post", "put", "patch", "delete"};

// The size test comes first because front() and back() must not be called on an empty segment,
// which a path such as "a//b" does produce.
bool is_variable(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// A brace inside a literal segment would read as a template in OpenAPI;
// written percent-encoded it names the same request path.
std::string literal_segment(std::string_view segment) {
    std::string out;
    for (char c : segment) {
        if (c == '{') out += "%7B";
        else if (c == '}') out += "%7D";
        else out.push_back(c);
    }
    return out;
}

// The views point into the caller's string, which must outlive them. "/x" and "/x/" give the same
// single segment and "/" gives none; a double slash inside the path keeps its empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> out;
    if (path.empty()) return out;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

struct MockPath {
    std::string path;
    std::vector<std::string> variables;  // template names in path order
    bool rest = false;                   // the last template takes the rest of the path
    std::string shape;                   // the path with every template name left out
};

MockPath mock_path(std::string_view service, std::string_view endpoint_path) {
    MockPath out;
    out.path = fmt::format("/mock/{}", service);
    out.shape = out.path;
    for (std::string_view segment : split_path(endpoint_path)) {
        if (segment == "*") {
            out.rest = true;
            out.variables.emplace_back("rest");
            out.path += "/{rest}";
            out.shape += "/{}";
        } else if (is_variable(segment)) {
            out.variables.emplace_back(segment.substr(1, segment.size() - 2));
            out.path += fmt::format("/{}", segment);
            out.shape += "/{}";
        } else {
            out.path += "/" + literal_segment(segment);
            // Encoded in the shape too, so that braces in literal text cannot be mistaken for the
            // `{}` that marks a template.
            out.shape += "/" + literal_segment(segment);
        }
    }
    return out;
}

json path_parameters(const MockPath& path) {
    json out = json::array();
    if (path.rest)
        out.push_back({{"name", path.variables.back()},
                       {"in", "path"},
                       {"required", true},
                       {"description", "The rest of the path (a trailing `*` in the endpoint)."},
                       {"schema", {{"type", "string"}}},
                       {"allowReserved", true}});
    // The rest template is already listed above and would appear twice without the subtraction. A
    // set `rest` implies at least one variable, so the count cannot wrap below zero.
    const std::size_t plain = path.variables.size() - (path.rest ? 1 : 0);
    for (std::size_t i = 0; i < plain; ++i)
        out.push_back({{"name", path.variables[i]}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
    return out;
}

std::string_view fault_word(mock::FaultKind kind) {
    switch (kind) {
        case mock::FaultKind::status: return "Status";
        case mock::FaultKind::empty: return "Empty";
        case mock::FaultKind::malformed: return "Malformed";
        case mock::FaultKind::timeout: return "Timeout";
    }
    return "Status";
}

json responses(const mock::Endpoint& endpoint) {
    std::vector<mock::MockResponse> canned = endpoint.responses;
    // The single response counts only when the list is empty; the two are not merged.
    if (canned.empty() && endpoint.response) canned.push_back(*endpoint.response);
    json out = json::object();
    for (const auto& response : canned) {
        const std::string status = std::to_string(response.status);
        // A responses object has one entry per status, so the first answer stays: of two 200
        // answers, the later body and delay do not appear.
        if (out.contains(status)) continue;
        json entry{{"description", response.delay_ms != 0
                                       ? fmt::format("Canned response after {} ms", response.delay_ms)
                                       : std::string("Canned response")}};
        // Without a declared content type, a string body is shown as plain text and any other JSON
        // value as JSON.
        if (response.body) {
            const std::string media = response.content_type ? *response.content_type
                                      : response.body->is_string() ? "text/plain"
                                                                   : "application/json";
            entry["content"] = json{{media, {{"example", *response.body}}}};
        }
        out[status] = std::move(entry);
    }
    // Must run before the 404 line: with 404 added the object is no longer empty, and an endpoint
    // without canned answers would lose its 200.
    if (out.empty()) out["200"] = json{{"description", "Canned response"}};
    if (!out.contains("404")) out["404"] = json{{"description", "No endpoint matched the request"}};
    if (endpoint.fault && !out.contains("503"))
        out["503"] = json{{"description", fmt::format("Injected fault: {}", fault_word(endpoint.fault->kind))}};
    return out;
}

// An empty result tells the caller to skip the endpoint.
std::vector<std::string> methods_of(std::string_view method) {
    if (method == "*") return {kAnyMethod.begin(), kAnyMethod.end()};
    std::string lower(method);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::ranges::find(kKnownMethods, lower) == kKnownMethods.end()) return {};
    return {lower};
}

}  // namespace

void add_mock_service_operations(const std::vector<mock::MockEntry>& services, DocumentParts& parts) {
    // OpenAPI holds "/a/{id}" and "/a/{oid}" for one path: a later endpoint
    // of the same shape is written under the first spelling, its templates
    // renamed by position.
    std::map<std::string, std::vector<std::string>> spelled;  // shape -> template names
    for (const auto& entry : services) {
        const auto& service = entry.service;
        const std::string key = to_identifier(entry.name);
        // The index goes into the operation id and counts skipped endpoints too, so it is the
        // position in the service definition.
        for (std::size_t index = 0; index < service.endpoints.size(); ++index) {
            const auto& endpoint = service.endpoints[index];
            const auto methods = methods_of(endpoint.method);
            // Leaving before the path is built keeps a skipped endpoint from fixing the spelling
            // for later ones.
            if (methods.empty()) continue;
            MockPath path = mock_path(entry.name, endpoint.path);
            // After `/orders/{id}`, an endpoint `/orders/{oid}` has the same shape but other
            // names, so it takes over `id` in both its path and its parameters.
            if (auto first = spelled.find(path.shape); first != spelled.end() && first->second != path.variables) {
                path.variables = first->second;
                const auto shape_segments = split_path(path.shape);
                std::string respelled;
                std::size_t next = 0;
                // Equal shapes hold equally many `{}`, so `next` stays within the names. Doubled
                // braces in the format string print as one, which turns `id` into `/{id}`.
                for (std::string_view segment : shape_segments)
                    respelled += segment == "{}" ? fmt::format("/{{{}}}", path.variables[next++]) : "/" + std::string(segment);
                path.path = std::move(respelled);
            } else {
                // Also reached when the names are the same; emplace then leaves the existing entry
                // alone.
                spelled.emplace(path.shape, path.variables);
            }

            json parameters = path_parameters(path);
            // A rule of `*` makes the parameter optional; any other rule makes it required and is
            // shown as the example.
            for (const auto& [name, rule] : endpoint.query)
                parameters.push_back({{"name", name},
                                      {"in", "query"},
                                      {"required", rule != "*"},
                                      {"description", "Matching rule of the mock endpoint."},
                                      {"schema", {{"type", "string"}, {"examples", json::array({rule})}}}});
            const std::string label = endpoint.name && !endpoint.name->empty()
                                          ? *endpoint.name
                                          : fmt::format("{} {}", endpoint.method, endpoint.path);
            const json answers = responses(endpoint);
            json& item = parts.paths[path.path];
            // A path seen for the first time starts as null. An existing item is kept, so that
            // methods from several endpoints gather under one path.
            if (!item.is_object()) item = json::object();
            for (const auto& method : methods) {
                // Endpoint 2 of `pub-api` with HEAD gets the id `mock_pub_api_head_2`. In OpenAPI
                // an empty security list lifts any document-wide requirement, which is how a
                // public service is marked.
                json operation{
                    {"operationId", fmt::format("mock_{}_{}_{}", key, method, index)},
                    {"tags", json::array({"Mock services"})},
                    {"summary", fmt::format("{} ({})", label, entry.name)},
                    {"description",
                     fmt::format("Mock service `{}`{}. Answers from canned responses; never reaches the real system.",
                                 entry.name, service.description.empty() ? "" : ": " + service.description)},
                    {"parameters", parameters},
                    {"responses", answers},
                    {"x-kelm-mock",
                     {{"service", entry.name},
                      {"sequence", endpoint.sequence == mock::SequenceMode::cycle ? "cycle" : "last"}}},
                    {"security", service.is_public ? json::array() : json::array({json{{"bearerAuth", json::array()}}})},
                };
                if (method == "post" || method == "put" || method == "patch")
                    operation["requestBody"] = json{{"required", false}, {"content", {{"*/*", {{"schema", json::object()}}}}}};
                // Assignment replaces an operation already stored for this path and method, so the
                // later endpoint wins.
                item[method] = std::move(operation);
            }
        }
    }
}

}  // namespace kelm::apidoc
