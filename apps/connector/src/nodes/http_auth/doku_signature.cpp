#include "nodes/http_auth/doku_signature.hpp"

#include "core/base64.hpp"
#include "core/hash.hpp"
#include "nodes/http_auth/request_url.hpp"

namespace kelm::pipeline::http_auth {

std::string doku_string_to_sign(std::string_view client_id, std::string_view request_id,
                                std::string_view request_timestamp, std::string_view request_target,
                                std::optional<std::string_view> body) {
    std::string out;
    out += "Client-Id:";
    out += client_id;
    out += "\nRequest-Id:";
    out += request_id;
    out += "\nRequest-Timestamp:";
    out += request_timestamp;
    out += "\nRequest-Target:";
    out += request_target;
    if (body) {
        const auto digest = core::sha256(*body);
        out += "\nDigest:";
        out += core::base64_encode(std::span<const std::uint8_t>(digest));
    }
    return out;
}

std::string doku_signature(std::string_view secret_key, std::string_view string_to_sign) {
    const auto mac = core::hmac_sha256(secret_key, string_to_sign);
    return "HMACSHA256=" + core::base64_encode(std::span<const std::uint8_t>(mac));
}

Result<std::vector<std::pair<std::string, std::string>>> doku_headers(
    std::string_view client_id, std::string_view secret_key, std::string_view request_id,
    std::string_view request_timestamp, std::string_view url, const std::optional<std::string>& body) {
    auto parsed = parse_request_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    std::optional<std::string_view> signed_body;
    if (body && !body->empty()) signed_body = *body;
    const std::string text = doku_string_to_sign(client_id, request_id, request_timestamp, parsed->path, signed_body);
    return std::vector<std::pair<std::string, std::string>>{
        {"Client-Id", std::string(client_id)},
        {"Request-Id", std::string(request_id)},
        {"Request-Timestamp", std::string(request_timestamp)},
        {"Signature", doku_signature(secret_key, text)},
    };
}

}  // namespace kelm::pipeline::http_auth
