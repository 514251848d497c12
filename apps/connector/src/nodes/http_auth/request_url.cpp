#include "nodes/http_auth/request_url.hpp"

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
