#include "api/client_address.hpp"

#include "api/http_util.hpp"
#include "core/text.hpp"

namespace kelm::api {
namespace {

constexpr std::size_t kMaxAddressBytes = 64;

std::optional<std::string> usable(std::string_view item) {
    item = core::trim_unicode(item);
    if (item.empty() || item.size() > kMaxAddressBytes || !is_visible_ascii(item)) return std::nullopt;
    return std::string(item);
}

std::optional<std::string> peer_of(const http::Request& request) {
    return usable(request.peer_address);
}

}  // namespace

std::optional<std::string> client_address(const http::Request& request, const core::IpBlockList& trusted_proxies) {
    if (trusted_proxies.empty() || !trusted_proxies.contains(request.peer_address)) return peer_of(request);

    const auto forwarded = find_headers(request.headers, "x-forwarded-for");
    if (!forwarded.empty()) {
        // Several header lines form one list, in order.
        std::string joined;
        for (const auto value : forwarded) {
            if (!is_visible_ascii(value)) return std::nullopt;
            if (!joined.empty()) joined += ',';
            joined += value;
        }
        std::string_view rest = joined;
        std::string_view leftmost;
        // Walk from the nearest hop back; each trusted proxy vouches for the
        // entry before it.
        while (true) {
            const std::size_t comma = rest.rfind(',');
            const std::string_view item =
                core::trim_unicode(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            if (!trusted_proxies.contains(item)) return usable(item);
            leftmost = item;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
        // Every hop is a trusted proxy: the first of them started the request.
        return usable(leftmost);
    }
    if (const auto real_ip = find_header(request.headers, "x-real-ip")) {
        if (!is_visible_ascii(*real_ip)) return std::nullopt;
        return usable(real_ip->substr(0, real_ip->find(',')));
    }
    return peer_of(request);
}

}  // namespace kelm::api
