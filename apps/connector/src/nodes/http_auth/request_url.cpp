#include "nodes/http_auth/request_url.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace kelm::pipeline::http_auth {
namespace {

// What RFC 3986 admits unescaped in a path, a query and a fragment ('?'
// aside, which ends the path).
bool allowed_raw(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// The URL with every byte after its authority that RFC 3986 refuses written
// as %XX (existing escapes left alone), so the strict parser reads what the
// HTTP client accepts; `raw_path` is the path as the client sends it.
struct StrictUrl {
    std::string text;
    std::string_view raw_path;
};

StrictUrl escape_for_strict_parse(std::string_view url) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::size_t start = url.size();
    if (const auto colon = url.find(':'); colon != std::string_view::npos) {
        start = colon + 1;
        if (url.substr(start).starts_with("//")) start = std::min(url.find_first_of("/?#", start + 2), url.size());
    }
    StrictUrl out;
    out.text.assign(url.substr(0, start));
    enum class Component { path, query, fragment } at = Component::path;
    std::size_t path_end = url.size();
    for (std::size_t i = start; i < url.size(); ++i) {
        const char c = url[i];
        if (at == Component::path && (c == '?' || c == '#')) {
            path_end = i;
            at = c == '?' ? Component::query : Component::fragment;
        } else if (at == Component::query && c == '#') {
            at = Component::fragment;
        } else if (c == '%' && i + 2 < url.size() && core::hex_digit_value(url[i + 1]) >= 0 &&
                   core::hex_digit_value(url[i + 2]) >= 0) {
            out.text.append(url.substr(i, 3));
            i += 2;
            continue;
        } else if (c != '?' && !allowed_raw(c)) {
            const auto byte = static_cast<unsigned char>(c);
            out.text += '%';
            out.text += kHex[byte >> 4];
            out.text += kHex[byte & 0x0F];
            continue;
        }
        out.text += c;
    }
    out.raw_path = url.substr(start, path_end - start);
    return out;
}

}  // namespace

Result<RequestUrl> parse_request_url(std::string_view url) {
    const StrictUrl strict = escape_for_strict_parse(core::trim_unicode(url));
    auto parsed = boost::urls::parse_uri(strict.text);
    if (!parsed) return fail(parsed.error().message());
    RequestUrl out;
    out.scheme = core::ascii_lower(parsed->scheme());
    out.host = core::ascii_lower(parsed->encoded_host());
    if (parsed->has_port() && !parsed->port().empty()) {
        const bool is_default = (out.scheme == "https" && parsed->port_number() == 443) ||
                                (out.scheme == "http" && parsed->port_number() == 80);
        if (!is_default) out.port = std::string(parsed->port());
    }
    // Signed as the server receives it, not with the escapes added above.
    out.path = strict.raw_path;
    if (out.path.empty()) out.path = "/";
    if (parsed->has_query()) out.query = parsed->encoded_query();
    return out;
}

std::string utc_timestamp_text() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

std::string trimmed_string(std::string_view text) {
    return std::string(core::trim_unicode(text));
}

}  // namespace kelm::pipeline::http_auth
