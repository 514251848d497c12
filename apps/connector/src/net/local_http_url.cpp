#include "net/local_http_url.hpp"

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "core/text.hpp"

namespace kelm::net {
namespace {

bool all_ascii_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The host by the text rule alone; none when the URL is not plain HTTP or
// has no authority.
std::optional<std::string_view> text_rule_host(std::string_view url) {
    constexpr std::string_view prefix = "http://";
    if (url.size() <= 6 || !url.starts_with(prefix)) return std::nullopt;
    std::string_view authority = url.substr(prefix.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        const std::string_view rest = authority.substr(1);
        return rest.substr(0, rest.find(']'));
    }
    if (const auto colon = authority.find(':');
        colon != std::string_view::npos && all_ascii_digits(authority.substr(colon + 1))) {
        return authority.substr(0, colon);
    }
    return authority;
}

bool is_loopback_name(std::string_view host) {
    return core::eq_ignore_ascii_case(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

struct UrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

bool has_part(CURLU* h, CURLUPart part) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(h, part, &value, 0);
    curl_free(value);
    return rc == CURLUE_OK;
}

// The host libcurl would connect to, brackets of an IPv6 address removed;
// none when libcurl refuses the URL or finds user information.
std::optional<std::string> curl_host_without_userinfo(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
    if (!h) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (has_part(h.get(), CURLUPART_USER) || has_part(h.get(), CURLUPART_PASSWORD) ||
        has_part(h.get(), CURLUPART_OPTIONS)) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        curl_free(host);
        return std::nullopt;
    }
    std::string result(host);
    curl_free(host);
    if (result.size() >= 2 && result.front() == '[' && result.back() == ']') {
        result = result.substr(1, result.size() - 2);
    }
    return result;
}

}  // namespace

bool is_local_http_url(std::string_view url) {
    const auto host = text_rule_host(url);
    if (!host || !is_loopback_name(*host)) return false;
    // The text rule ignores what follows a bracketed host and never looks
    // for user information; the request goes wherever libcurl parses the
    // host to be, so both readings must agree.
    const auto connected = curl_host_without_userinfo(url);
    return connected && core::eq_ignore_ascii_case(*connected, *host);
}

}  // namespace kelm::net
