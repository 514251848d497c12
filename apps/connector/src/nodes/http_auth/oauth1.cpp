/*
 * Builds an OAuth 1.0a Authorization value. Query and protocol parameters are encoded, sorted and
 * joined, then combined with method and base URL into the text that is signed with both secrets.
 * The same protocol table feeds the signature and the header, so the two cannot disagree.
 */
#include "nodes/http_auth/oauth1.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "nodes/http_auth/request_url.hpp"

namespace kelm::pipeline::http_auth {

std::string oauth_percent_encode(std::string_view text) {
    return core::percent_encode(text);
}

namespace {

// Decodes `+` as a space and replaces invalid UTF-8, so differently escaped spellings of a value
// sign alike.
std::string form_decode(std::string_view raw) {
    return core::utf8_lossy(core::percent_decode(raw, true));
}

}  // namespace

Result<std::string> oauth1_tba_header(const Oauth1Params& p) {
    // The realm is written into a quoted string unencoded, so these characters would break the
    // header.
    if (p.realm.find_first_of("\"\r\n") != std::string_view::npos)
        return fail("auth (oauth1_tba): realm must not contain quotes or line breaks");
    auto url = parse_request_url(p.url);
    if (!url) return std::unexpected(url.error());

    std::vector<std::pair<std::string, std::string>> params;
    std::string_view query = url->query;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Stray separators as in "a=1&&" add no parameter; a name without `=` is signed with an
        // empty value.
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        params.emplace_back(oauth_percent_encode(form_decode(name)), oauth_percent_encode(form_decode(value)));
    }
    const std::pair<std::string_view, std::string_view> protocol[] = {
        {"oauth_consumer_key", p.consumer_key}, {"oauth_nonce", p.nonce},    {"oauth_signature_method", "HMAC-SHA256"},
        {"oauth_timestamp", p.timestamp},       {"oauth_token", p.token_id}, {"oauth_version", "1.0"},
    };
    for (const auto& [name, value] : protocol)
        params.emplace_back(oauth_percent_encode(name), oauth_percent_encode(value));
    // Sorting follows encoding because OAuth orders the encoded bytes, by name and then by value.
    std::sort(params.begin(), params.end());

    std::string normalised;
    for (const auto& [name, value] : params) {
        if (!normalised.empty()) normalised += '&';
        normalised += name;
        normalised += '=';
        normalised += value;
    }
    std::string base_url = url->scheme + "://" + url->host;
    if (url->port) base_url += ":" + *url->port;
    base_url += url->path;

    const std::string base =
        core::ascii_upper(p.method) + "&" + oauth_percent_encode(base_url) + "&" + oauth_percent_encode(normalised);
    // The `&` stays even when a secret is empty: "cs" with no token secret gives "cs&".
    const std::string key = oauth_percent_encode(p.consumer_secret) + "&" + oauth_percent_encode(p.token_secret);
    const auto digest = core::hmac_sha256(key, base);
    const std::string signature = core::base64_encode(std::span<const std::uint8_t>(digest));

    std::string header = "OAuth realm=\"";
    header += p.realm;
    header += '"';
    for (const auto& [name, value] : protocol) {
        header += ", ";
        header += name;
        header += "=\"";
        header += oauth_percent_encode(value);
        header += '"';
    }
    // Base64 can hold `+`, `/` and `=`, hence the encoding.
    header += ", oauth_signature=\"" + oauth_percent_encode(signature) + "\"";
    return header;
}

}  // namespace kelm::pipeline::http_auth
