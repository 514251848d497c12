// Settings of a webhook source: how each inbound call proves who sent it
// (`signature`), which callers may reach the hook, how large and slow a call
// may be, which request headers travel with the record and when the caller
// is answered. Unknown keys are refused. The secret stays a reference here;
// it is resolved when the flow is compiled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/instant.hpp"
#include "core/record.hpp"

namespace kelm::sources::webhook {

// Answer after the flow has settled the record, or as soon as it is accepted.
enum class RespondMode : std::uint8_t { on_done, on_receipt };
enum class SignatureEncoding : std::uint8_t { hex, base64 };

// The signature of the body (or of timestamp "." body) in a header.
struct HmacSha256Signature {
    std::string header;
    std::string secret;
    std::optional<SignatureEncoding> encoding;  // absent: hex
    std::optional<std::string> prefix;          // literal text before the signature, such as "sha256="
    std::optional<std::string> timestamp_header;
    std::optional<std::uint64_t> tolerance_secs;
    bool operator==(const HmacSha256Signature&) const = default;
};

struct DokuSignature {
    std::string client_id;
    std::string secret;
    std::optional<std::string> request_target;  // absent: the path called
    std::optional<std::uint64_t> tolerance_secs;
    bool operator==(const DokuSignature&) const = default;
};

// The signature travels inside the JSON body; the paths default when the
// signature is checked ("signature", "eventType", "timestamp").
struct GlobaltixSignature {
    std::string secret;
    std::optional<std::string> signature_field;
    std::optional<std::string> event_field;
    std::optional<std::string> timestamp_field;
    std::optional<std::uint64_t> tolerance_secs;
    std::optional<std::int32_t> timestamp_utc_offset_minutes;  // absent: 0
    bool operator==(const GlobaltixSignature&) const = default;
};

using SignatureSpec = std::variant<HmacSha256Signature, DokuSignature, GlobaltixSignature>;

struct WebhookSpec {
    SignatureSpec signature;
    std::optional<RespondMode> respond;           // absent: on_done
    std::optional<std::uint64_t> wait_ms;         // absent: the handler waits 20000
    std::optional<std::uint64_t> max_body_bytes;  // absent: the handler allows 1048576
    std::vector<std::string> capture_headers;
    std::vector<std::string> allow_ips;  // addresses or CIDR ranges; empty admits any caller
    std::optional<std::string> client_ip_header;

    // Reads the `webhook` value of a source node; the error is the reader's
    // text with the path of the failing value.
    static Result<WebhookSpec> deserialize(const nlohmann::json& value);

    // The limits, header names and secret form a compiled hook relies on;
    // the first failing rule's message. Resolves nothing.
    Result<void> check() const;

    // The request headers copied into the capture record: the trimmed,
    // lower-cased `capture_headers`, and for the doku scheme its protocol
    // headers, sorted without repeats.
    std::vector<std::string> captured_headers() const;

    // The capture record a flow test puts under "_hook" of a record of the
    // hook `name`, as a real call at `now` would have carried it: every
    // captured header with a sample value ("request-timestamp" now in whole
    // seconds, a doku "client-id" the configured one, any other
    // "sample-<name>"), the hook's name and `received_at`.
    nlohmann::json sample_headers(std::string_view name, const core::Instant& now) const;

    bool operator==(const WebhookSpec&) const = default;
};

// The reference a `signature.secret` setting names: the text inside one
// "${...}" spanning the whole setting, trimmed, when it is a secret reference
// or an environment variable name (ASCII letters, digits, '_'); none for a
// literal secret or any other form.
std::optional<std::string_view> secret_setting_ref(std::string_view secret);

}  // namespace kelm::sources::webhook

namespace kelm::core {

template <>
struct EnumInfo<sources::webhook::RespondMode> {
    static constexpr std::string_view name = "RespondMode";
    static constexpr std::array words = {word(sources::webhook::RespondMode::on_done, "on_done"),
                                         word(sources::webhook::RespondMode::on_receipt, "on_receipt")};
};

template <>
struct EnumInfo<sources::webhook::SignatureEncoding> {
    static constexpr std::string_view name = "SignatureEncoding";
    static constexpr std::array words = {word(sources::webhook::SignatureEncoding::hex, "hex"),
                                         word(sources::webhook::SignatureEncoding::base64, "base64")};
};

template <>
struct RecordInfo<sources::webhook::HmacSha256Signature> {
    using R = sources::webhook::HmacSha256Signature;
    static constexpr std::string_view name = "HmacSha256";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("header", &R::header).required(),
        field("secret", &R::secret).required(),
        field("encoding", &R::encoding),
        field("prefix", &R::prefix),
        field("timestamp_header", &R::timestamp_header),
        field("tolerance_secs", &R::tolerance_secs),
    };
};

template <>
struct RecordInfo<sources::webhook::DokuSignature> {
    using R = sources::webhook::DokuSignature;
    static constexpr std::string_view name = "Doku";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("client_id", &R::client_id).required(),
        field("secret", &R::secret).required(),
        field("request_target", &R::request_target),
        field("tolerance_secs", &R::tolerance_secs),
    };
};

template <>
struct RecordInfo<sources::webhook::GlobaltixSignature> {
    using R = sources::webhook::GlobaltixSignature;
    static constexpr std::string_view name = "Globaltix";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("secret", &R::secret).required(),
        field("signature_field", &R::signature_field),
        field("event_field", &R::event_field),
        field("timestamp_field", &R::timestamp_field),
        field("tolerance_secs", &R::tolerance_secs),
        field("timestamp_utc_offset_minutes", &R::timestamp_utc_offset_minutes),
    };
};

// Also written as an array: the scheme, then the variant's fields in order.
template <>
struct ChoiceInfo<sources::webhook::SignatureSpec> {
    static constexpr std::string_view name = "SignatureSpec";
    static constexpr std::string_view tag = "scheme";
    static constexpr bool array_form = true;
    static inline const auto alternatives = std::tuple{
        alternative<sources::webhook::HmacSha256Signature>("hmac_sha256"),
        alternative<sources::webhook::DokuSignature>("doku"),
        alternative<sources::webhook::GlobaltixSignature>("globaltix"),
    };
};

template <>
struct RecordInfo<sources::webhook::WebhookSpec> {
    using R = sources::webhook::WebhookSpec;
    static constexpr std::string_view name = "WebhookSpec";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("signature", &R::signature).required(),
        field("respond", &R::respond),
        field("wait_ms", &R::wait_ms),
        field("max_body_bytes", &R::max_body_bytes),
        field("capture_headers", &R::capture_headers).null_policy(NullPolicy::config),
        field("allow_ips", &R::allow_ips).null_policy(NullPolicy::config),
        field("client_ip_header", &R::client_ip_header),
    };
};

extern template Result<sources::webhook::WebhookSpec> read_value<sources::webhook::WebhookSpec>(ValueSource&,
                                                                                                NullPolicy);

}  // namespace kelm::core
