// Settings of an http node: one REST call per record. The settings are kept
// as written; `check` validates them when a flow is compiled and gives the
// normalised `HttpNodeConfig` the node's call works from. A soap node is
// compiled through the same check (`compile_soap_node`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "nodes/http_auth/auth_check.hpp"
#include "nodes/http_auth/auth_spec.hpp"
#include "nodes/soap/soap_node_spec.hpp"

namespace kelm::pipeline::nodes::http {

// The posting switch: whether writes are sent, held back, or sent only to
// sandbox hosts.
enum class HttpNodeMode : std::uint8_t { live, read_only, sandbox_only };

// A mode text, trimmed and lower-cased: "live", "read_only" or "sandbox_only".
Result<HttpNodeMode> parse_http_node_mode(std::string_view text);

// An operation of a registered OpenAPI document, from "name#operationId".
struct OpenApiRef {
    std::string document;
    std::string operation;
    bool operator==(const OpenApiRef&) const = default;
};

// The validated settings of an http (or soap) node.
struct HttpNodeConfig {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<http_auth::AuthSpec> auth;
    std::string id;
    std::string url;  // template, as written
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> sandbox_hosts;  // bare hosts, lower case
    std::optional<std::string> body;
    std::optional<OpenApiRef> openapi;
    // A fixed mode, or a text of references resolved per request.
    std::variant<HttpNodeMode, std::string> mode = HttpNodeMode::live;
    std::optional<::kelm::pipeline::nodes::soap::SoapCall> soap;
    std::optional<std::string> mock_service;
    http_auth::HttpMethod method = http_auth::HttpMethod::get;
    bool merge = false;
    bool safe = false;
    bool mock = false;
    bool operator==(const HttpNodeConfig&) const = default;
};

struct HttpNodeSpec {
    std::string id;
    std::string url;
    std::string method = "GET";
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::string> openapi;
    std::optional<std::string> merge;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<http_auth::AuthSpec> auth;
    std::optional<std::string> mode;
    std::vector<std::string> sandbox_hosts;
    std::optional<bool> mock;
    std::optional<std::string> mock_service;

    // The compiled settings, or the first failing rule's message
    // ("http node '<id>': ...").
    Result<HttpNodeConfig> check() const;

    bool operator==(const HttpNodeSpec&) const = default;
};

// A soap node compiled as an http node that always posts: its own check
// (`soap::check_soap_node`), then the http check on the settings it shares
// (whose message then names a "soap node"), with the SOAP part and the
// `safe` flag added.
Result<HttpNodeConfig> compile_soap_node(const soap::SoapNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::http

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread;
// `use_mock` reads as `mock`.
template <>
struct RecordInfo<pipeline::nodes::http::HttpNodeSpec> {
    using R = pipeline::nodes::http::HttpNodeSpec;
    static constexpr std::string_view name = "HttpNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("url", &R::url).required(),
        field("method", &R::method),
        field("headers", &R::headers),
        field("body", &R::body),
        field("openapi", &R::openapi),
        field("merge", &R::merge),
        field("timeout_ms", &R::timeout_ms),
        field("auth", &R::auth),
        field("mode", &R::mode),
        field("sandbox_hosts", &R::sandbox_hosts).null_policy(NullPolicy::config).skip_empty(),
        field("mock", &R::mock).alias("use_mock"),
        field("mock_service", &R::mock_service),
    };
};

extern template Result<pipeline::nodes::http::HttpNodeSpec> read_value<pipeline::nodes::http::HttpNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::http::HttpNodeSpec>(JsonWriter&,
                                                                      const pipeline::nodes::http::HttpNodeSpec&);

}  // namespace kelm::core
