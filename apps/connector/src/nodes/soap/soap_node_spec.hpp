// Settings of a soap node: one SOAP 1.1 or 1.2 operation called per record,
// with optional WS-Security credentials and the options that turn the XML
// answer into JSON. Kept exactly as written; `check_soap_node`
// (soap_node_check.hpp) applies the defaults and builds the SOAP part of the
// compiled node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "nodes/http_auth/auth_spec.hpp"

namespace kelm::pipeline::nodes::soap {

enum class SoapVersion : std::uint8_t { v1_1, v1_2 };
enum class OnFault : std::uint8_t { fail, emit };
enum class WssePasswordForm : std::uint8_t { text, digest };

// WS-Security UsernameToken credentials; the password is a reference.
struct WsseSpec {
    std::string username;
    std::string password;
    std::optional<std::string> password_type;  // absent: "text"
    bool operator==(const WsseSpec&) const = default;
};

// How the XML answer becomes JSON; every member absent means its default.
struct ResponseSpec {
    std::optional<bool> strip_prefixes;
    std::optional<std::string> attr_prefix;
    std::optional<std::string> text_key;
    std::optional<std::vector<std::string>> arrays;
    std::optional<bool> typed;
    std::optional<bool> body_only;
    bool operator==(const ResponseSpec&) const = default;
};

// The response options with their defaults filled in.
struct ResponseOptions {
    std::string attr_prefix = "@";
    std::string text_key = "#text";
    std::vector<std::string> arrays;
    bool strip_prefixes = true;
    bool typed = false;
    bool operator==(const ResponseOptions&) const = default;
};

struct WsseCredentials {
    std::string username;
    std::string password;
    std::optional<std::string> password_type;
    WssePasswordForm form = WssePasswordForm::text;
    bool operator==(const WsseCredentials&) const = default;
};

// The compiled SOAP part of a soap node.
struct SoapCall {
    std::string body;                   // template, as written
    std::optional<std::string> header;  // template; none when blank
    std::optional<std::string> action;  // template; none when blank
    SoapVersion version = SoapVersion::v1_1;
    std::optional<WsseCredentials> wsse;
    ResponseOptions response;
    bool body_only = true;
    OnFault on_fault = OnFault::fail;
    std::string answer_key = "soap_response";  // where a merged answer goes
    bool operator==(const SoapCall&) const = default;
};

struct SoapNodeSpec {
    std::string id;
    std::string url;
    std::optional<std::string> version;  // absent or blank: "1.1"
    std::optional<std::string> action;
    std::string body;
    std::optional<std::string> header;
    std::optional<WsseSpec> wsse;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<http_auth::AuthSpec> auth;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> sandbox_hosts;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> merge;
    std::optional<ResponseSpec> response;
    std::optional<std::string> on_fault;  // absent or blank: "fail"
    std::optional<bool> safe;
    std::optional<bool> mock;
    std::optional<std::string> mock_service;

    bool operator==(const SoapNodeSpec&) const = default;
};

// True when the text's root element is an `Envelope` of any prefix (after
// an optional XML declaration); the rest of the text is not parsed.
bool is_whole_envelope(std::string_view xml);

}  // namespace kelm::pipeline::nodes::soap

namespace kelm::core {

template <>
struct RecordInfo<pipeline::nodes::soap::WsseSpec> {
    using R = pipeline::nodes::soap::WsseSpec;
    static constexpr std::string_view name = "WsseSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("username", &R::username).required(),
        field("password", &R::password).required(),
        field("password_type", &R::password_type),
    };
};

template <>
struct RecordInfo<pipeline::nodes::soap::ResponseSpec> {
    using R = pipeline::nodes::soap::ResponseSpec;
    static constexpr std::string_view name = "ResponseSpec";
    static inline const auto fields = FieldList{
        field("strip_prefixes", &R::strip_prefixes),
        field("attr_prefix", &R::attr_prefix),
        field("text_key", &R::text_key),
        field("arrays", &R::arrays),
        field("typed", &R::typed),
        field("body_only", &R::body_only),
    };
};

// Written back with defaults never filled in; `use_mock` reads as `mock`.
template <>
struct RecordInfo<pipeline::nodes::soap::SoapNodeSpec> {
    using R = pipeline::nodes::soap::SoapNodeSpec;
    static constexpr std::string_view name = "SoapNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("url", &R::url).required(),
        field("version", &R::version),
        field("action", &R::action),
        field("body", &R::body).required(),
        field("header", &R::header),
        field("wsse", &R::wsse),
        field("headers", &R::headers),
        field("auth", &R::auth),
        field("mode", &R::mode),
        field("sandbox_hosts", &R::sandbox_hosts),
        field("timeout_ms", &R::timeout_ms),
        field("merge", &R::merge),
        field("response", &R::response),
        field("on_fault", &R::on_fault),
        field("safe", &R::safe),
        field("mock", &R::mock).alias("use_mock"),
        field("mock_service", &R::mock_service),
    };
};

extern template Result<pipeline::nodes::soap::SoapNodeSpec> read_value<pipeline::nodes::soap::SoapNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::soap::SoapNodeSpec>(JsonWriter&,
                                                                      const pipeline::nodes::soap::SoapNodeSpec&);

}  // namespace kelm::core
