#include "net/url_check.hpp"

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "core/text.hpp"

namespace kelm::net {

namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of an absolute URL ("scheme:" at the front), lower case, or
// empty for a relative reference.
std::string scheme_of(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text.front())) return {};
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return core::ascii_lower(text.substr(0, i));
        if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

std::string reason_of(CURLUcode code) {
    switch (code) {
        case CURLUE_NO_HOST: return "empty host";
        case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
        case CURLUE_BAD_HOSTNAME: return "invalid domain character";
        case CURLUE_BAD_IPV6: return "invalid IPv6 address";
        default: return curl_url_strerror(code);
    }
}

// One part of a parsed URL; none when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(url, part, &value, 0);
    std::optional<std::string> out;
    if (code == CURLUE_OK && value != nullptr) out = std::string(value);
    curl_free(value);
    return out;
}

Result<UrlOrigin> origin_of(CURLU* url) {
    UrlOrigin out;
    auto whole = url_part(url, CURLUPART_URL);
    if (!whole) return fail("out of memory");
    out.url = std::move(*whole);
    out.scheme = core::ascii_lower(url_part(url, CURLUPART_SCHEME).value_or(""));
    out.host = core::ascii_lower(url_part(url, CURLUPART_HOST).value_or(""));
    char* port = nullptr;
    if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) out.port = port;
    curl_free(port);
    return out;
}

}  // namespace

Result<UrlOrigin> resolve_url_reference(std::string_view base, std::string_view reference) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return fail("out of memory");
    // Other schemes are read too, so that a link to one is judged by the
    // origin rule rather than refused as unreadable.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    const std::string owned_base(core::trim_unicode(base));
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned_base.c_str(), flags); code != CURLUE_OK)
        return fail(reason_of(code));
    const std::string owned_reference(reference);
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned_reference.c_str(), flags); code != CURLUE_OK)
        return fail(reason_of(code));
    return origin_of(url.get());
}

Result<UrlParts> parse_absolute_url(std::string_view text) {
    text = core::trim_unicode(text);
    UrlParts parts;
    parts.scheme = scheme_of(text);
    if (parts.scheme.empty()) return fail("relative URL without a base");
    if (parts.scheme != "http" && parts.scheme != "https") {
        // Only the schemes the HTTP client speaks are parsed further; callers
        // refuse the others by their scheme.
        return parts;
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return fail("out of memory");
    // libcurl reads up to the first NUL byte; what it read is what `url`
    // gives back, so a caller never sends the rest.
    const std::string owned(text);
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
        return fail(reason_of(code));
    }
    char* host = nullptr;
    if (auto code = curl_url_get(url.get(), CURLUPART_HOST, &host, 0); code != CURLUE_OK) {
        curl_free(host);
        return fail(reason_of(code));
    }
    parts.host = host;
    curl_free(host);
    if (parts.host.empty()) return fail("empty host");
    auto whole = url_part(url.get(), CURLUPART_URL);
    if (!whole) return fail("out of memory");
    parts.url = std::move(*whole);
    parts.has_userinfo = url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
                         url_part(url.get(), CURLUPART_OPTIONS);
    return parts;
}

}  // namespace kelm::net
