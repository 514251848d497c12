#include "nodes/http_auth/request_url.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace kelm::pipeline::http_auth {

Result<RequestUrl> parse_request_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(core::trim_unicode(url));
    if (!parsed) return fail(parsed.error().message());
    RequestUrl out;
    out.scheme = core::ascii_lower(parsed->scheme());
    out.host = core::ascii_lower(parsed->encoded_host());
    if (parsed->has_port() && !parsed->port().empty()) {
        const bool is_default = (out.scheme == "https" && parsed->port_number() == 443) ||
                                (out.scheme == "http" && parsed->port_number() == 80);
        if (!is_default) out.port = std::string(parsed->port());
    }
    out.path = parsed->encoded_path();
    if (out.path.empty()) out.path = "/";
    if (parsed->has_query()) out.query = parsed->encoded_query();
    return out;
}

std::string system_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // No random source at all leaves nothing safe to sign with.
            std::abort();
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::string uuid_v4_string(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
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
