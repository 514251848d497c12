/*
 * Checks an email node's settings as text alone and stops at the first broken rule.
 * check_email_node builds the message prefix from the node's id, hands the connection to
 * check_smtp, then tests that the templates are filled and that attachment types pass
 * is_media_type. Nothing is rendered here, so a recipient template passes whatever a record later
 * puts in it. The media type reader moves one index through the text, with helpers that advance it
 * past what they accept.
 */
#include "nodes/email/email_node_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "flow/model/conn_checks.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

bool any_filled(const Recipients& to) {
    const auto texts = to.texts();
    return std::any_of(texts.begin(), texts.end(), [](std::string_view t) { return !core::is_blank(t); });
}

bool filled(const std::optional<std::string>& text) {
    return text && !core::is_blank(*text);
}

Result<void> check_smtp(const SmtpSpec& smtp, std::string_view prefix) {
    // The host's shape is tested before its references and line breaks, so `mail/x` gets the bare
    // host name message.
    if (auto r = model::check_host_setting(prefix, smtp.host); !r) return r;
    if (auto r = model::check_setting_text(prefix, "smtp.host", smtp.host); !r) return r;
    if (smtp.username) {
        if (auto r = model::check_setting_text(prefix, "smtp.username", *smtp.username); !r) return r;
    }
    if (smtp.password) {
        if (auto r = model::check_secret_setting(prefix, "smtp.password", *smtp.password); !r) return r;
        // Comes after the secret check: a plain `hunter2` without a username is reported as a
        // stored secret, not as a missing username.
        if (!smtp.username) return fail(fmt::format("{}: smtp.password needs smtp.username", prefix));
    }
    // The parsed value is dropped; only a failure matters here.
    if (auto r = parse_smtp_security(smtp.security, prefix); !r) return fail(std::move(r.error()));
    if (smtp.port == 0u) return fail(fmt::format("{}: smtp.port must not be 0", prefix));
    return {};
}

}  // namespace

namespace {

// Reads the longest run of HTTP token characters at `at`.
std::string_view take_token(std::string_view text, std::size_t& at) {
    // An empty result leaves `at` where it was, and callers treat that as a missing token.
    std::size_t end = at;
    while (end < text.size() && core::is_valid_header_name(text.substr(end, 1))) ++end;
    const std::string_view token = text.substr(at, end - at);
    at = end;
    return token;
}

// A quoted string at `at`, backslash escapes included; false when unclosed.
bool take_quoted(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so the inner quote in `"a\"b"` does not end the
            // string. A backslash at the very end runs the loop out and counts as unclosed.
            ++i;
        } else if (text[i] == '"') {
            at = i + 1;
            return true;
        } else if (text[i] == '\r' || text[i] == '\n') {
            return false;
        }
    }
    return false;
}

void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

}  // namespace

// type "/" subtype, then any number of "; name=value" with the value a token
// or a quoted string. Blanks may stand around the semicolons only, so the
// text is not trimmed.
bool is_media_type(std::string_view text) {
    // For `text/csv;charset=utf-8` the index goes 4, 5, 8 over the type, then 9, 16, 17 and 22,
    // the text's length, which ends the loop.
    std::size_t at = 0;
    if (take_token(text, at).empty() || at >= text.size() || text[at] != '/') return false;
    ++at;
    if (take_token(text, at).empty()) return false;
    while (at < text.size()) {
        skip_blanks(text, at);
        // `text/csv ` fails here: the blank is skipped and no semicolon follows.
        if (at >= text.size() || text[at] != ';') return false;
        ++at;
        skip_blanks(text, at);
        if (take_token(text, at).empty() || at >= text.size() || text[at] != '=') return false;
        ++at;
        if (at < text.size() && text[at] == '"') {
            if (!take_quoted(text, at)) return false;
        } else if (take_token(text, at).empty()) {
            return false;
        }
    }
    return true;
}

Result<void> check_email_node(const EmailNodeSpec& spec) {
    const std::string prefix = fmt::format("email node '{}'", spec.id);
    if (auto r = check_smtp(spec.smtp, prefix); !r) return r;
    if (!filled(spec.body) && !filled(spec.html))
        return fail(fmt::format("{}: needs a `body` and/or an `html` template", prefix));
    if (core::is_blank(spec.subject)) return fail(fmt::format("{}: `subject` is required", prefix));
    if (!any_filled(spec.to)) return fail(fmt::format("{}: `to` is required", prefix));
    for (const auto& a : spec.attachments) {
        if (core::is_blank(a.filename) || core::is_blank(a.from))
            return fail(fmt::format("{}: every attachment needs `filename` and `from`", prefix));
        if (a.content_type && !is_media_type(*a.content_type)) {
            return fail(fmt::format("{}: attachment content_type '{}' is not a media type", prefix, *a.content_type));
        }
    }
    return {};
}

}  // namespace kelm::pipeline::nodes::email
