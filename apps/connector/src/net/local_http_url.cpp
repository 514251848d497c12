#include "net/local_http_url.hpp"

#include <optional>
#include <string>

#include "core/text.hpp"
#include "net/url_check.hpp"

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

// The host libcurl would connect to, brackets of an IPv6 address removed;
// none when libcurl refuses the URL or finds user information.
std::optional<std::string> curl_host_without_userinfo(std::string_view url) {
    auto parts = parse_absolute_url(url);
    if (!parts || parts->has_userinfo || parts->host.empty()) return std::nullopt;
    std::string host = std::move(parts->host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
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
