/*
 * Turns a SOAP node's settings into a checked `SoapCall`, or refuses them with a message that
 * names the node. Version, body, fault handling and `wsse` are checked in that order and the first
 * problem ends the check; what is copied after them cannot fail.
 */
#include "nodes/soap/soap_node_check.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "nodes/http_auth/auth_check.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::nodes::soap {
namespace {

// The trimmed text, empty when absent.
std::string_view trimmed(const std::optional<std::string>& v) {
    // The view points into the string of `v`, so it is valid only as long as that optional is.
    return v ? core::trim_unicode(*v) : std::string_view{};
}

// The text as written when it is not blank.
std::optional<std::string> unless_blank(const std::optional<std::string>& v) {
    if (trimmed(v).empty()) return std::nullopt;
    return v;
}

// A member that is not set keeps the default of `ResponseOptions`, so an absent spec gives the
// defaults throughout.
ResponseOptions response_options(const std::optional<ResponseSpec>& spec) {
    ResponseOptions out;
    if (!spec) return out;
    if (spec->strip_prefixes) out.strip_prefixes = *spec->strip_prefixes;
    if (spec->attr_prefix) out.attr_prefix = *spec->attr_prefix;
    if (spec->text_key) out.text_key = *spec->text_key;
    if (spec->arrays) out.arrays = *spec->arrays;
    if (spec->typed) out.typed = *spec->typed;
    return out;
}

}  // namespace

Result<SoapCall> check_soap_node(const SoapNodeSpec& spec) {
    auto refuse = [&](std::string_view message) { return fail(fmt::format("soap node '{}': {}", spec.id, message)); };
    SoapCall call;

    const std::string_view v = trimmed(spec.version);
    // Absent and blank both mean 1.1.
    if (v.empty() || v == "1.1") {
        call.version = SoapVersion::v1_1;
    } else if (v == "1.2") {
        call.version = SoapVersion::v1_2;
    } else {
        return refuse(fmt::format("version must be \"1.1\" or \"1.2\", got '{}'", v));
    }

    if (core::is_blank(spec.body)) return refuse("`body` (the XML inside <Body>) is required");

    const std::string_view f = trimmed(spec.on_fault);
    // The match is case-sensitive: " emit " is accepted, "Emit" is refused.
    if (f.empty() || f == "fail") {
        call.on_fault = OnFault::fail;
    } else if (f == "emit") {
        call.on_fault = OnFault::emit;
    } else {
        return refuse(fmt::format("on_fault must be \"fail\" or \"emit\", got '{}'", f));
    }

    if (const auto& wsse = spec.wsse) {
        // Starts as text, so an absent or blank `password_type` needs no branch below.
        WsseCredentials credentials{wsse->username, wsse->password, wsse->password_type, WssePasswordForm::text};
        const std::string_view form = trimmed(wsse->password_type);
        if (form == "digest") {
            credentials.form = WssePasswordForm::digest;
        } else if (!form.empty() && form != "text") {
            return refuse(fmt::format("wsse.password_type must be \"text\" or \"digest\", got '{}'", form));
        }
        if (core::is_blank(wsse->username)) return refuse("wsse.username is required");
        const std::string_view password = core::trim_unicode(wsse->password);
        // A literal password is refused, and the message does not repeat it. Trimming serves this
        // check only; the credentials keep the text as written.
        if (!secrets::is_secret_placeholder(password) && !http_auth::is_env_placeholder(password))
            return refuse(
                "wsse.password is a secret and must be a single environment reference such as ${SOAP_PASSWORD} or "
                "${secret:soap_password}");
        // Built only to put the pair through the checks for Basic credentials; the object itself
        // is not used further.
        const http_auth::AuthSpec as_basic(http_auth::Basic{wsse->username, wsse->password});
        if (auto r = as_basic.check(); !r) return refuse("wsse: " + r.error().message);
        // Refused only together with `wsse`; without it a whole envelope passes this check.
        if (is_whole_envelope(spec.body))
            return refuse("`wsse` adds a <Header>, so `body` must be the content of <Body>, not a whole <Envelope>");
        call.wsse = std::move(credentials);
    }

    call.body = spec.body;
    call.header = unless_blank(spec.header);
    call.action = unless_blank(spec.action);
    call.response = response_options(spec.response);
    // True unless the settings say otherwise, whether `response` or just its `body_only` is
    // missing.
    call.body_only = spec.response && spec.response->body_only ? *spec.response->body_only : true;
    return call;
}

}  // namespace kelm::pipeline::nodes::soap
