// Settings of an email node: the SMTP connection (`SmtpSpec`), the sender,
// recipients, subject and bodies as `${path}` templates kept as written, and
// the attachments taken from record fields. Read alike from the flow
// document and the configuration file, and checked before a flow deploys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::pipeline::nodes::email {

using telemetry::SmtpSecurity;

struct SmtpSpec {
    // Bare host; may hold ${NAME}, ${secret:name} and ${var:NAME}.
    std::string host;
    std::optional<std::uint16_t> port;          // none: the security mode's port
    std::optional<std::string> security;        // none or blank: starttls
    std::optional<std::string> username;        // login only together with a password
    std::optional<std::string> password;        // always a single reference
    std::optional<std::uint64_t> timeout_secs;  // none: 20
    bool operator==(const SmtpSpec&) const = default;

    // `port`, else 587, 465 or 25 by the security mode.
    std::uint16_t effective_port(SmtpSecurity security) const;
    // `timeout_secs` (20 when absent) within 1..300 seconds.
    std::uint64_t effective_timeout_secs() const;
};

struct AttachmentSpec {
    std::string filename;                     // a ${path} template
    std::string from;                         // dot path of the field holding the content
    std::optional<std::string> content_type;  // none: derived from the file name
    std::optional<bool> base64;
    bool operator==(const AttachmentSpec&) const = default;
};

// One text (which may list several addresses separated by commas) or a list
// of texts, written back in the form read.
struct Recipients : std::variant<std::string, std::vector<std::string>> {
    using variant::variant;
    // Every text, one or many.
    std::vector<std::string_view> texts() const;
};

struct EmailNodeSpec {
    std::string id;
    SmtpSpec smtp;
    std::string from;
    Recipients to;
    std::optional<Recipients> cc;
    std::optional<Recipients> bcc;
    std::optional<std::string> reply_to;
    std::string subject;
    std::optional<std::string> body;  // plain text
    std::optional<std::string> html;
    std::vector<AttachmentSpec> attachments;
    bool operator==(const EmailNodeSpec&) const = default;
};

// The security mode of an optional `smtp.security` text: trimmed, absent or
// empty gives starttls, else exactly "starttls", "tls" or "none". Fails with
// "<prefix>: smtp.security must be starttls, tls or none, got '<trimmed>'".
Result<SmtpSecurity> parse_smtp_security(const std::optional<std::string>& security, std::string_view prefix);

}  // namespace kelm::pipeline::nodes::email

namespace kelm::core {

template <>
struct RecordInfo<pipeline::nodes::email::SmtpSpec> {
    using R = pipeline::nodes::email::SmtpSpec;
    static constexpr std::string_view name = "SmtpSpec";
    static inline const auto fields = FieldList{
        field("host", &R::host).required(), field("port", &R::port),         field("security", &R::security),
        field("username", &R::username),    field("password", &R::password), field("timeout_secs", &R::timeout_secs),
    };
};

template <>
struct RecordInfo<pipeline::nodes::email::AttachmentSpec> {
    using R = pipeline::nodes::email::AttachmentSpec;
    static constexpr std::string_view name = "AttachmentSpec";
    static inline const auto fields = FieldList{
        field("filename", &R::filename).required(),
        field("from", &R::from).required(),
        field("content_type", &R::content_type),
        field("base64", &R::base64),
    };
};

template <>
struct ChoiceInfo<pipeline::nodes::email::Recipients> {
    static constexpr std::string_view name = "Recipients";
    static inline const auto alternatives =
        std::tuple{alternative<std::string>(), alternative<std::vector<std::string>>()};
};

// Also read as a list of the values in field order; those after `subject`
// may be left out.
template <>
struct RecordInfo<pipeline::nodes::email::EmailNodeSpec> {
    using R = pipeline::nodes::email::EmailNodeSpec;
    static constexpr std::string_view name = "EmailNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("smtp", &R::smtp).required(),
        field("from", &R::from).required(),
        field("to", &R::to).required(),
        field("cc", &R::cc),
        field("bcc", &R::bcc),
        field("reply_to", &R::reply_to),
        field("subject", &R::subject).required(),
        field("body", &R::body),
        field("html", &R::html),
        field("attachments", &R::attachments).skip_empty(),
    };
};

extern template Result<pipeline::nodes::email::EmailNodeSpec> read_value<pipeline::nodes::email::EmailNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::email::EmailNodeSpec>(JsonWriter&,
                                                                        const pipeline::nodes::email::EmailNodeSpec&);

}  // namespace kelm::core
