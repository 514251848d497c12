// The http node's settings reader and writer, compiled once here, and the
// compile-time check of http and soap nodes.
#include "nodes/http/http_node_spec.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "flow/model/id_rule.hpp"
#include "nodes/soap/soap_node_check.hpp"
#include "unicode/unicode_case.hpp"

namespace kelm::core {

template Result<pipeline::nodes::http::HttpNodeSpec> read_value<pipeline::nodes::http::HttpNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::http::HttpNodeSpec>(JsonWriter&, const pipeline::nodes::http::HttpNodeSpec&);

}  // namespace kelm::core

namespace kelm::pipeline::nodes::http {
namespace {

using http_auth::HttpMethod;

std::optional<HttpMethod> node_method(std::string_view word) {
    if (word.empty() || word == "GET") return HttpMethod::get;
    if (word == "POST") return HttpMethod::post;
    if (word == "PUT") return HttpMethod::put;
    if (word == "PATCH") return HttpMethod::patch;
    if (word == "DELETE") return HttpMethod::del;
    return std::nullopt;
}

// A mode reference may name an environment variable (upper case, as
// written) or an instance variable.
bool is_mode_ref(std::string_view inner) {
    const std::string_view trimmed = core::trim_unicode(inner);
    if (trimmed.starts_with("var:")) return model::is_valid_id(core::trim_unicode(trimmed.substr(4)));
    return http_auth::is_env_name(inner);
}

}  // namespace

Result<HttpNodeMode> parse_http_node_mode(std::string_view text) {
    const std::string word = unicode::unicode_lower(core::trim_unicode(text));
    if (word == "live") return HttpNodeMode::live;
    if (word == "read_only") return HttpNodeMode::read_only;
    if (word == "sandbox_only") return HttpNodeMode::sandbox_only;
    return fail(fmt::format("unknown mode '{}' (live | read_only | sandbox_only)", word));
}

Result<HttpNodeConfig> HttpNodeSpec::check() const {
    auto refuse = [&](std::string_view message) { return fail(fmt::format("http node '{}': {}", id, message)); };
    HttpNodeConfig out;

    const std::string word = core::ascii_upper(core::trim_unicode(method));
    const auto m = node_method(word);
    if (!m) return refuse(fmt::format("unsupported method '{}' (GET/POST/PUT/PATCH/DELETE)", word));
    out.method = *m;

    if (openapi) {
        const auto hash = openapi->find('#');
        if (hash == std::string::npos)
            return refuse(fmt::format("openapi must be 'name#operationId', got '{}'", *openapi));
        out.openapi = OpenApiRef{openapi->substr(0, hash), openapi->substr(hash + 1)};
    }

    out.merge = merge && core::ascii_lower(core::trim_unicode(*merge)) == "merge";

    if (headers) out.headers.assign(headers->begin(), headers->end());
    // The allowlist and the sandbox hosts judge the URL's host; a Host
    // header of its own would ask a shared gateway for another one.
    for (const auto& [name, value] : out.headers)
        if (core::eq_ignore_ascii_case(core::trim_unicode(name), "host"))
            return refuse("a Host header cannot be set: the request names the URL's host");

    if (auth) {
        if (auto r = auth->check(); !r) return refuse(r.error().message);
        for (const auto& [name, value] : out.headers)
            if (core::eq_ignore_ascii_case(core::trim_unicode(name), "authorization"))
                return refuse("set either `auth` or an Authorization header, not both");
    }

    for (const auto& entry : sandbox_hosts) {
        // Stored as the outbound allowlist stores its entries.
        std::string host = net::host_allowlist_entry(entry);
        if (host.empty() || host.find_first_of(" /:") != std::string::npos)
            return refuse(
                fmt::format("sandbox_hosts entry '{}' must be a bare host like 'erp-sandbox.api.example.com'", host));
        out.sandbox_hosts.push_back(std::move(host));
    }

    const std::string_view mode_text = mode ? core::trim_unicode(*mode) : std::string_view{};
    if (mode_text.find("${") != std::string_view::npos) {
        for (std::string_view inner : http_auth::setting_refs_in(mode_text))
            if (!is_mode_ref(inner))
                return refuse(
                    "mode may only reference environment variables like ${NETSUITE_MODE} or variables like "
                    "${var:POST_MODE}");
        out.mode = std::string(mode_text);
    } else if (!mode_text.empty()) {
        auto fixed = parse_http_node_mode(mode_text);
        if (!fixed) return refuse(fixed.error().message);
        if (*fixed == HttpNodeMode::sandbox_only && out.sandbox_hosts.empty())
            return refuse("mode sandbox_only needs `sandbox_hosts` (the hosts writes may reach)");
        out.mode = *fixed;
    }

    out.timeout_ms = timeout_ms;
    out.auth = auth;
    out.id = id;
    out.url = url;
    out.body = body;
    if (mock_service && !core::is_blank(*mock_service)) out.mock_service = mock_service;
    out.mock = mock.value_or(false);
    return out;
}

Result<HttpNodeConfig> compile_soap_node(const soap::SoapNodeSpec& spec) {
    auto call = soap::check_soap_node(spec);
    if (!call) return fail(std::move(call.error()));
    HttpNodeSpec as_http;
    as_http.id = spec.id;
    as_http.url = spec.url;
    as_http.method = "POST";
    as_http.headers = spec.headers;
    as_http.merge = spec.merge;
    as_http.timeout_ms = spec.timeout_ms;
    as_http.auth = spec.auth;
    as_http.mode = spec.mode;
    as_http.sandbox_hosts = spec.sandbox_hosts.value_or(std::vector<std::string>{});
    as_http.mock = spec.mock;
    as_http.mock_service = spec.mock_service;
    auto config = as_http.check();
    if (!config) {
        std::string message = std::move(config.error().message);
        if (const auto at = message.find("http node"); at != std::string::npos) message.replace(at, 9, "soap node");
        return fail(std::move(message));
    }
    config->soap = std::move(*call);
    config->safe = spec.safe.value_or(false);
    return config;
}

}  // namespace kelm::pipeline::nodes::http
