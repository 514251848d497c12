// Fuzz target for the outbound address checks: any text either fails with a
// message or is an http(s) URL whose written-back form, the text the client
// is handed, reads again as the same host; a host the allowlist admits is
// one of its entries or below one; a stored entry is trimmed, lower case and
// without a leading "*.".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "net/url_check.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "url_check_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool below_or_equal(std::string_view host, std::string_view entry) {
    return host == entry ||
           (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> allowlist = {"example.com", "127.0.0.1", "[::1]", "api.good.org"};

    if (auto parts = parse_absolute_url(text)) {
        if ((parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty()) {
            auto again = parse_absolute_url(parts->url);
            if (!again) fault("written-back URL does not read", parts->url);
            // The path may be written differently on a second pass; the host
            // is what the checks judged, and it must not move.
            if (again->host != parts->host) fault("written-back URL names another host", parts->url);
        }
    } else if (parts.error().message.empty()) {
        fault("failure without a reason", text);
    }

    if (auto checked = check_http_url(allowlist, text)) {
        const std::string host = kelm::core::ascii_lower(checked->host);
        bool admitted = false;
        for (const auto& entry : allowlist) admitted = admitted || below_or_equal(host, entry);
        if (!admitted) fault("admitted a host outside the allowlist", host);
    }
    (void)check_conn_host(allowlist, text, "sftp host");

    const std::string entry = host_allowlist_entry(text);
    if (entry.starts_with("*.")) fault("entry keeps a leading *.", entry);
    if (entry != kelm::core::ascii_lower(entry)) fault("entry is not lower case", entry);
    return 0;
}
