/*
 * Turns optional SMTP settings into usable values and gives one or many recipient texts a single
 * shape. `parse_smtp_security` comes first, since `effective_port` takes the parsed mode as its
 * argument and does not look at the `security` text. The explicit instantiations at the end pair
 * with the header's extern declarations, so code that relies on those needs them to link.
 */
#include "nodes/email/email_node_spec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::pipeline::nodes::email {

std::uint16_t SmtpSpec::effective_port(SmtpSecurity mode) const {
    // Tests for presence, not value: a given port wins in every mode.
    if (port) return *port;
    switch (mode) {
        case SmtpSecurity::tls: return 465;
        case SmtpSecurity::none: return 25;
        case SmtpSecurity::starttls: break;
    }
    return 587;
}

std::uint64_t SmtpSpec::effective_timeout_secs() const {
    // Out-of-range limits are clamped, not refused: 0 gives 1 and 1000 gives 300.
    return std::clamp<std::uint64_t>(timeout_secs.value_or(20), 1, 300);
}

std::vector<std::string_view> Recipients::texts() const {
    // The views borrow this object's strings and must not outlive them.
    if (const auto* one = std::get_if<0>(this)) return {*one};
    const auto& many = std::get<1>(*this);
    return {many.begin(), many.end()};
}

Result<SmtpSecurity> parse_smtp_security(const std::optional<std::string>& security, std::string_view prefix) {
    const std::string_view word = security ? core::trim_unicode(*security) : std::string_view{};
    if (word.empty() || word == "starttls") return SmtpSecurity::starttls;
    if (word == "tls") return SmtpSecurity::tls;
    if (word == "none") return SmtpSecurity::none;
    return fail(fmt::format("{}: smtp.security must be starttls, tls or none, got '{}'", prefix, word));
}

}  // namespace kelm::pipeline::nodes::email

namespace kelm::core {

template Result<pipeline::nodes::email::EmailNodeSpec> read_value<pipeline::nodes::email::EmailNodeSpec>(ValueSource&,
                                                                                                         NullPolicy);
template void write_value<pipeline::nodes::email::EmailNodeSpec>(JsonWriter&,
                                                                 const pipeline::nodes::email::EmailNodeSpec&);

}  // namespace kelm::core
