/*
 * Turns a compiled soap call and one record into the request body and its HTTP headers. The
 * templates are rendered first, then the WS-Security block is built and put before the node's own
 * header content, and the envelope is wrapped around the result. The caller's header list is
 * changed only at the very end, so a failed request leaves it as it was. The security block relies
 * on the SOAPENV prefix that the envelope declares, so the two must keep the same prefix.
 */
#include "nodes/soap/wsdl/soap_envelope.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/instant.hpp"
#include "core/text.hpp"
#include "core/text_forms.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/node_env/expand_setting_refs.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::soap {
namespace {

// HTTP header names ignore case, so a configured "content-type" counts as Content-Type and is not
// added twice.
bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [existing, value] : headers)
        if (core::eq_ignore_ascii_case(existing, name)) return true;
    return false;
}

// The action as the inside of a quoted string: its quotes left out, and a
// backslash written as the pair that stands for it (alone it would escape
// the character after it, the closing quote too).
std::string quoted_string_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"') continue;
        // For example, the text a"b\c comes out as ab\\c.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Empty text is blank too, which is how a call with neither header nor credentials gets no Header
// element. Only ASCII white space counts.
bool is_blank(std::string_view text) {
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

// The hash takes the raw nonce bytes, not their Base64 text, followed by the timestamp and
// password with no separators. The receiver repeats the same steps, so a change in order or form
// makes it refuse the login.
std::string password_digest(const WsseNonce& nonce, std::string_view created, std::string_view password) {
    SHA_CTX sha;
    SHA1_Init(&sha);
    SHA1_Update(&sha, nonce.data(), nonce.size());
    SHA1_Update(&sha, created.data(), created.size());
    SHA1_Update(&sha, password.data(), password.size());
    // SHA-1 gives 20 bytes, which Base64 writes as 28 characters.
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1_Final(digest.data(), &sha);
    return core::base64_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace

std::string write_wsse_header(std::string_view username, std::string_view password, WssePasswordForm form,
                              std::string_view created, const WsseNonce& nonce) {
    std::string password_element;
    std::string nonce_part;
    // The receiver needs the nonce and timestamp to recompute the digest, so both are written
    // exactly as they were hashed. The text form sends neither.
    if (form == WssePasswordForm::digest) {
        password_element = fmt::format(R"(<wsse:Password Type="{}">{}</wsse:Password>)", kPasswordDigestType,
                                       password_digest(nonce, created, password));
        nonce_part =
            fmt::format(R"(<wsse:Nonce EncodingType="{}">{}</wsse:Nonce><wsu:Created>{}</wsu:Created>)",
                        kNonceEncodingType, core::base64_encode(std::span<const std::uint8_t>(nonce)), created);
    } else {
        // The password goes in as element text here, so characters such as & and < must be
        // escaped; the digest form holds only Base64, which needs none.
        password_element =
            fmt::format(R"(<wsse:Password Type="{}">{}</wsse:Password>)", kPasswordTextType, xml::xml_escape(password));
    }
    return fmt::format(
        R"(<wsse:Security xmlns:wsse="{}" xmlns:wsu="{}" SOAPENV:mustUnderstand="1"><wsse:UsernameToken>)"
        "<wsse:Username>{}</wsse:Username>{}{}</wsse:UsernameToken></wsse:Security>",
        kWsseNamespace, kWsuNamespace, xml::xml_escape(username), password_element, nonce_part);
}

std::string soap_envelope(SoapVersion version, std::string_view body, std::string_view header_content) {
    // The text already has its own envelope, and a second one around it would nest envelopes.
    // Version and header content have no effect on this path.
    if (nodes::soap::is_whole_envelope(body)) return std::string(body);
    const std::string_view ns = version == SoapVersion::v1_2 ? kSoap12Namespace : kSoap11Namespace;
    std::string out = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><SOAPENV:Envelope xmlns:SOAPENV="{}">)", ns);
    // A header template can render to nothing but spaces, so the test is made on the rendered
    // text.
    if (!is_blank(header_content)) {
        out += "<SOAPENV:Header>";
        // Header and body are added without escaping, since they are markup; record values must
        // have been escaped when the templates were rendered.
        out += header_content;
        out += "</SOAPENV:Header>";
    }
    out += "<SOAPENV:Body>";
    out += body;
    out += "</SOAPENV:Body></SOAPENV:Envelope>";
    return out;
}

void add_soap_headers(HeaderList& headers, SoapVersion version, const std::optional<std::string>& action) {
    // A Content-Type already in the list wins, whatever the version.
    if (!has_header(headers, "Content-Type")) {
        // SOAP 1.2 carries the action as a parameter of Content-Type, while 1.1 has a separate
        // header for it.
        if (version == SoapVersion::v1_1) {
            headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
        } else if (action) {
            headers.emplace_back("Content-Type", fmt::format("application/soap+xml; charset=utf-8; action=\"{}\"",
                                                             quoted_string_content(*action)));
        } else {
            headers.emplace_back("Content-Type", "application/soap+xml; charset=utf-8");
        }
    }
    // SOAP 1.1 requires this header even without an action, so it is then sent as a pair of quotes
    // with nothing between them.
    if (version == SoapVersion::v1_1 && !has_header(headers, "SOAPAction"))
        headers.emplace_back("SOAPAction",
                             fmt::format("\"{}\"", action ? quoted_string_content(*action) : std::string()));
}

Result<SoapRequest> build_soap_request(const SoapCall& call, const nlohmann::json& record, const node_env::HttpEnv& env,
                                       HeaderList& headers, bool dry_run) {
    // The action is rendered in header mode because it ends up in an HTTP header; body and header
    // content use XML mode.
    std::optional<std::string> action;
    if (call.action) {
        auto rendered = conn::render_conn_value(*call.action, record, conn::RenderMode::Header, env);
        if (!rendered) return fail(std::move(rendered.error()));
        action = std::move(*rendered);
    }
    auto body = conn::render_conn_value(call.body, record, conn::RenderMode::Xml, env);
    if (!body) return fail(std::move(body.error()));
    std::string header_content;
    if (call.header) {
        auto rendered = conn::render_conn_value(*call.header, record, conn::RenderMode::Xml, env);
        if (!rendered) return fail(std::move(rendered.error()));
        header_content = std::move(*rendered);
    }
    // A body the record's values made a whole envelope would be sent as it
    // stands, leaving out the node's own header and WS-Security block: one
    // built upstream passes as it is, but not at the cost of those.
    if ((call.header || call.wsse) && !nodes::soap::is_whole_envelope(call.body) &&
        nodes::soap::is_whole_envelope(*body))
        return fail(
            "the body as rendered is a whole <Envelope>, which would be sent without the node's `header` and `wsse`: "
            "let the record give what goes inside <Body>");
    // Credentials are expanded from settings only and the record is not passed in, so record data
    // can't choose which secret is read.
    if (call.wsse) {
        auto username = node_env::expand_setting_refs(call.wsse->username, env, "http auth");
        if (!username) return fail(std::move(username.error()));
        auto password = node_env::expand_setting_refs(call.wsse->password, env, "http auth");
        if (!password) return fail(std::move(password.error()));
        // A fresh nonce is drawn for each request, so equal passwords still give different
        // digests.
        WsseNonce nonce{};
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
            return fail("the system random source failed");
        // In UTC whatever the host's zone: fmt's chrono format would write
        // the local time before the "Z".
        const std::string created = core::ms_to_rfc3339(core::Instant::now().unix_millis());
        // The real password is expanded even in a dry run, so a reference that fails to expand is
        // reported there too. In digest form the mask is what gets hashed, so that digest doesn't
        // come from the real password.
        const std::string_view secret = dry_run ? kMaskedPassword : std::string_view(*password);
        header_content.insert(0, write_wsse_header(*username, secret, call.wsse->form, created, nonce));
    }
    // No step after this can return an error, which is why the headers are appended here and not
    // earlier.
    SoapRequest out{soap_envelope(call.version, *body, header_content)};
    add_soap_headers(headers, call.version, action);
    return out;
}

}  // namespace kelm::pipeline::soap
