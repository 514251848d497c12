// The SOAP wire format of soap nodes: the envelope around a rendered body,
// the Content-Type and SOAPAction headers of each version, and the
// WS-Security UsernameToken block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/soap/soap_node_spec.hpp"

namespace kelm::pipeline::soap {

using nodes::soap::SoapCall;
using nodes::soap::SoapVersion;
using nodes::soap::WssePasswordForm;

inline constexpr std::string_view kSoap11Namespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoap12Namespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kWsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kPasswordTextType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
inline constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view kNonceEncodingType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// What a dry run writes in place of a WS-Security password.
inline constexpr std::string_view kMaskedPassword = "***";

using WsseNonce = std::array<std::uint8_t, 16>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The `wsse:Security` element; it uses the envelope's SOAPENV prefix.
// Digest form: Base64(SHA-1(nonce || created || password)).
std::string write_wsse_header(std::string_view username, std::string_view password, WssePasswordForm form,
                              std::string_view created, const WsseNonce& nonce);

// The request body: a whole envelope as rendered stays unchanged (header
// content dropped); otherwise the body wrapped in the version's envelope,
// with a Header element only when the header content is not blank.
std::string soap_envelope(SoapVersion version, std::string_view body, std::string_view header_content);

// Appends Content-Type (1.2: with `action=` when there is an action) and,
// for 1.1, SOAPAction, each unless the list already names it in any case.
void add_soap_headers(HeaderList& headers, SoapVersion version, const std::optional<std::string>& action);

// The rendered request of one record.
struct SoapRequest {
    std::string body;
};

// The soap node's request step: action, body and header rendered from the
// record, the WS-Security block (password "***" in a dry run) put first in
// the header, the envelope built and the headers appended. Fails with the
// renderer's or the reference expansion's message; nothing is half-built.
Result<SoapRequest> build_soap_request(const SoapCall& call, const nlohmann::json& record, const node_env::HttpEnv& env,
                                       HeaderList& headers, bool dry_run);

}  // namespace kelm::pipeline::soap
