/*
 * Sends a checked layout to a running target over its HTTP API. Event types go first, then lookup
 * schemas, then the flow, so that what the flow refers to is there when the target receives it.
 * Each request is built by build_request() and sent by send_request(), which treats any HTTP
 * status as an answer and leaves the judgement to its caller. The first failure ends the import,
 * and definitions sent before it stay on the target.
 */
#include "startup/import_online.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/char_cut.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "net/local_http_url.hpp"
#include "net/url_check.hpp"

namespace kelm::startup {
namespace {

// What one answer of the target may be: its replies to a deploy and to a
// definition are small JSON objects.
constexpr std::size_t kMaxOnlineAnswerBytes = std::size_t{4} << 20;

using nlohmann::json;

// The columns are passed apart from the schema because import_online() merges in those the target
// already has. The name is not in the body, since the request path carries it.
std::string lookup_body(const release::LookupSchema& schema, const std::vector<std::string>& columns) {
    const json body{{"kind", schema.kind == release::LookupKind::xref ? "xref" : "codelist"},
                    {"description", schema.description},
                    {"owner", schema.owner},
                    {"columns", columns}};
    return core::to_json_text(body);
}

// The flow's own JSON text is joined in as it is. The result is {"flow":...}, or
// {"flow":...,"message":"..."} when there is a message.
std::string flow_body(const pipeline::model::FlowDoc& flow, const std::optional<std::string>& message) {
    std::string body = "{\"flow\":" + flow.to_json_text();
    // The service's writer: a message is the command line's or the folder's
    // name, which need not be UTF-8 (its bytes become U+FFFD), and the
    // library's would throw after the definitions were sent.
    if (message) body += ",\"message\":" + core::to_json_text(json(*message));
    return body + "}";
}

// The whole answer, or the failure of a status outside 2xx.
Result<OnlineAnswer> put_ok(const net::HttpClient& client, std::string_view base, const std::string& token,
                            const std::string& path, std::string body) {
    // For definitions, where anything but a 2xx is simply a failure. A redirect counts as one too,
    // since the client does not follow it.
    auto answer = send_request(client, build_request(base, token, "PUT", path, std::move(body)));
    if (!answer) return answer;
    if (answer->status < 200 || answer->status > 299)
        return fail(http_failure("PUT " + path, answer->status, answer->body, answer->text));
    return answer;
}

}  // namespace

// Event and schema names are free text in a URL path. Encoding keeps a space or another special
// character part of the name.
std::string path_segment(std::string_view name) {
    return core::percent_encode(name);
}

net::HttpRequest build_request(std::string_view base, const std::string& token, std::string method,
                               std::string_view path, std::optional<std::string> json_body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::string(base) + std::string(path);
    // The target's answers are small; one that is not is not waited out.
    request.max_body_bytes = kMaxOnlineAnswerBytes;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(json_body);
    }
    return request;
}

// Fails only when there is no usable answer: it was too large, or the exchange itself broke down.
// A 404 or a 500 comes back as a success with its status.
Result<OnlineAnswer> send_request(const net::HttpClient& client, const net::HttpRequest& request) {
    const auto outcome = client.send(request);
    // Tested before the response, so that a body cut off at the limit is not parsed as if it were
    // complete.
    if (outcome.body_too_large)
        return fail(fmt::format("{} {}: the answer is larger than {} bytes", request.method, request.url,
                                kMaxOnlineAnswerBytes));
    if (!outcome.response) {
        // The client's own text is preferred because it is more specific; the general text for the
        // kind of failure stands in when there is none.
        std::string failure = outcome.error_text.empty() ? std::string(net::transport_failure_text(outcome.failure))
                                                         : outcome.error_text;
        return fail(fmt::format("{} {}: {}", request.method, request.url, failure));
    }
    OnlineAnswer answer;
    answer.status = outcome.response->status;
    answer.text = outcome.response->body;
    // The last argument turns parse exceptions off. Text that is not JSON, such as a proxy's HTML
    // page, becomes a null body, so the is_object() tests of the callers fail and they fall back
    // on `text`.
    answer.body = json::parse(answer.text, nullptr, false);
    if (answer.body.is_discarded()) answer.body = nullptr;
    return answer;
}

// With the body {"error":"not found"} and status 404 this gives "PUT /api/flow: HTTP 404: not
// found". Without such a field the raw answer is quoted, cut to 300 characters so that a long page
// does not fill the terminal.
std::string http_failure(std::string_view what, int status, const json& body, std::string_view text) {
    if (body.is_object())
        if (const auto error = body.find("error"); error != body.end() && error->is_string())
            return fmt::format("{}: HTTP {}: {}", what, status, error->get_ref<const std::string&>());
    return fmt::format("{}: HTTP {}: {}", what, status, core::truncate_chars(text, 300));
}

std::optional<std::string> plain_http_warning(std::string_view url) {
    // Read as the client reads it, which takes "http:/host" as plain http.
    const auto parts = net::parse_absolute_url(url);
    // Silent for https and for a local address, where the token does not cross a network in clear.
    // An unreadable URL also gives no warning; import_online() has refused it by then.
    if (!parts || parts->scheme != "http" || net::is_local_http_url(parts->url)) return std::nullopt;
    return fmt::format("import: warning: the API token is sent unencrypted to {}", parts->host);
}

// The token and the URL are checked before a client is built, so a wrong command line fails
// without any traffic.
Result<void> import_online(const std::string& url, const std::string& token, const release::versions::Defs& defs,
                           const pipeline::model::FlowDoc& flow, const std::optional<std::string>& message,
                           const std::string& summary, std::ostream& out, std::ostream& err) {
    if (token.empty()) return fail("--url needs --token");
    // The client would take a URL without a scheme as plain http and send
    // the token in clear without the warning below.
    const auto parts = net::parse_absolute_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        return fail(fmt::format("--url must be an http:// or https:// URL, got '{}'", url));
    auto options = net::client_builder();
    // The limit holds for each request, not for the whole import, which makes one request per
    // event type, up to two per lookup schema and one for the flow.
    options.request_timeout = std::chrono::seconds(60);
    // The token goes only to the host named on the command line. A redirect is reported as a
    // failure with its status.
    options.follow_redirects = false;
    options.protocols = "http,https";
    auto built = net::HttpClient::build(std::move(options));
    if (!built) return fail(std::move(built.error()));
    const net::HttpClient& client = **built;
    std::string_view base = url;
    while (base.ends_with('/')) base.remove_suffix(1);
    // Printed before the first request, as that one already carries the token.
    if (auto warning = plain_http_warning(url)) err << *warning << "\n";

    for (const auto& type : defs.catalogue) {
        auto sent = put_ok(client, base, token, "/api/events/" + path_segment(type.name), core::write_json_text(type));
        if (!sent) return fail(std::move(sent.error()));
    }
    for (const auto& schema : defs.lookups) {
        const std::string path = "/api/lookups/" + path_segment(schema.name);
        // The target keeps the columns it has; the layout's come first.
        std::vector<std::string> columns = schema.columns;
        // A status such as 404 is no failure here: the table is new to the target and gets the
        // layout's columns alone. Only an exchange that gave no answer ends the import.
        auto existing = send_request(client, build_request(base, token, "GET", path));
        if (!existing) return fail(std::move(existing.error()));
        // With the layout's columns [code, name] and the target's [name, legacy], the PUT sends
        // [code, name, legacy]. Names already in the list are not added twice, and entries that
        // are not strings are passed over.
        if (existing->status == 200 && existing->body.is_object())
            if (const auto listed = existing->body.find("columns"); listed != existing->body.end() && listed->is_array())
                for (const auto& column : *listed)
                    if (column.is_string() && std::ranges::find(columns, column.get_ref<const std::string&>()) ==
                                                  columns.end())
                        columns.push_back(column.get<std::string>());
        auto sent = put_ok(client, base, token, path, lookup_body(schema, columns));
        if (!sent) return fail(std::move(sent.error()));
    }

    // Sent without put_ok(), because several statuses outside 2xx have a message of their own
    // below.
    auto answer = send_request(client, build_request(base, token, "PUT", "/api/flow", flow_body(flow, message)));
    if (!answer) return fail(std::move(answer.error()));
    const json& body = answer->body;
    switch (answer->status) {
        case 200: {
            if (const auto warnings = body.is_object() ? body.find("warnings") : body.end();
                body.is_object() && warnings != body.end() && warnings->is_array())
                for (const auto& w : *warnings) {
                    // An entry without a text message is skipped: the flow is already deployed, so
                    // an odd warning must not turn the import into a failure.
                    if (!w.is_object() || !w.contains("message") || !w["message"].is_string()) continue;
                    const auto& text = w["message"].get_ref<const std::string&>();
                    if (text.find("is not configured on this connector") != std::string::npos) continue;
                    err << "warning: " << text << "\n";
                }
            // Stays 0 when the answer has no unsigned number under "version"; the import is still
            // reported as done.
            std::uint64_t version = 0;
            if (body.is_object())
                if (const auto v = body.find("version"); v != body.end() && v->is_number_unsigned())
                    version = v->get<std::uint64_t>();
            out << fmt::format("imported ({}) into {}: version {}\n", summary, url, version);
            return {};
        }
        case 403:
            // A missing "code" reads as null and does not match, so any other 403 leaves the
            // switch and is reported by the general failure at the end.
            if (body.is_object() && body.value("code", json()) == "protected_environment") {
                const auto environment = body.find("environment");
                return fail(fmt::format(
                    "the target environment '{}' is protected: direct deploys are disabled (promote from another "
                    "environment or roll back)",
                    environment != body.end() && environment->is_string() ? environment->get<std::string>() : "?"));
            }
            break;
        // The answer is quoted as text, not taken apart, so it is useful whether or not the body
        // is JSON.
        case 409:
            return fail("the target flow changed underneath: " + std::string(core::truncate_chars(answer->text, 300)));
        case 422:
            if (body.is_object())
                if (const auto errors = body.find("errors"); errors != body.end() && errors->is_array())
                    for (const auto& e : *errors) {
                        // Each entry gives one line, such as "error: node 'n1': bad port". Parts
                        // that are missing are left out, so even an entry of an unexpected shape
                        // shows up.
                        std::string line = "error: ";
                        if (e.is_object() && e.contains("node_id") && e["node_id"].is_string())
                            line += fmt::format("node '{}': ", e["node_id"].get<std::string>());
                        if (e.is_object() && e.contains("message") && e["message"].is_string())
                            line += e["message"].get<std::string>();
                        err << line << "\n";
                    }
            return fail("the target refused the flow (422); see the errors above");
        default:
            break;
    }
    // Reached for statuses without a case above and for a 403 that is not about a protected
    // environment. A 2xx other than 200 also ends here, as only 200 is taken for a deployed flow.
    return fail(http_failure("PUT /api/flow", answer->status, body, answer->text));
}

}  // namespace kelm::startup
