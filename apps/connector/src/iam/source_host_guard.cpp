/*
 * Decides whether a host may serve as a source. The text is stripped of blanks and brackets,
 * localhost names are refused without a lookup, and other names go through the resolver passed in.
 * The resulting addresses are judged by their raw bytes in order, and the first one in a refused
 * class refuses the host. An empty optional means accepted, both for a single address and for the
 * whole check.
 */
#include "iam/source_host_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "core/text.hpp"

namespace kelm::iam {
namespace {

// Needs four readable bytes in network order. The private ranges come after the allow_private
// exit, so that flag lifts them and nothing above them.
std::optional<std::string_view> refused_v4(const std::uint8_t* a, bool allow_private) {
    if (a[0] == 127) return "loopback";
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return "unspecified";
    // The mask keeps the top four bits, which covers 224 to 239: 239 & 0xF0 is 224, while 240 &
    // 0xF0 is 240 and goes on.
    if ((a[0] & 0xF0) == 224) return "multicast";
    if (a[0] == 169 && a[1] == 254) return "link-local (cloud metadata)";
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "broadcast";
    if (allow_private) return std::nullopt;
    // The masks cut the ranges at their edges: 100.127 is inside (127 & 0xC0 is 64) and 100.128 is
    // not; 172.31 is inside (31 & 0xF0 is 16) and 172.32 is not.
    if (a[0] == 10 || (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
        (a[0] == 192 && a[1] == 168))
        return "private range";
    return std::nullopt;
}

// The size is tested first, so the comparison does not read past a shorter vector.
bool is_v4_mapped(const std::vector<std::uint8_t>& b) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return b.size() == 16 && std::memcmp(b.data(), kPrefix, 12) == 0;
}

}  // namespace

std::optional<std::string_view> refused_class(const ResolvedAddress& address, bool allow_private) {
    const auto& b = address.bytes;
    if (b.size() == 4) return refused_v4(b.data(), allow_private);
    if (b.size() != 16) return std::nullopt;
    if (is_v4_mapped(b)) return refused_v4(b.data() + 12, allow_private);
    // With the first 15 bytes zero, the last byte alone tells :: from ::1.
    bool zero_head = true;
    for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
    if (zero_head && b[15] == 0) return "unspecified";
    if (zero_head && b[15] == 1) return "loopback";
    if (b[0] == 0xFF) return "multicast";
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local";
    // Clearing the lowest bit matches both 0xFC and 0xFD, so fd00::1 is caught here.
    if (!allow_private && (b[0] & 0xFE) == 0xFC) return "private range";
    return std::nullopt;
}

std::string address_text(const ResolvedAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = address.bytes.size() == 4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, address.bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

HostResolver system_resolver() {
    return [](const std::string& host, std::uint16_t port) -> std::expected<std::vector<ResolvedAddress>, std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type getaddrinfo may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
            return std::unexpected(std::string(gai_strerror(rc)));
        // The bytes are copied out because the list's memory is gone after freeaddrinfo.
        std::vector<ResolvedAddress> out;
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
                out.push_back({{p, p + 4}});
            } else if (ai->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
                out.push_back({{p, p + 16}});
            }
        }
        freeaddrinfo(list);
        return out;
    };
}

std::optional<std::string> check_source_host(std::string_view raw, std::uint16_t port, bool allow_private,
                                             const HostResolver& resolve) {
    // Blanks and brackets around the host go, so "[::1]" is ::1 and a host
    // of blanks and brackets only is empty.
    std::string_view host = core::trim_unicode(raw);
    // Each cut can uncover another blank or bracket, so the loop runs until a pass changes
    // nothing. " [ ] " is trimmed to "[ ]", loses both brackets, and its last blank is trimmed to
    // nothing.
    for (bool cut = true; cut && !host.empty();) {
        cut = false;
        if (host.front() == '[' || host.front() == ']') host.remove_prefix(1), cut = true;
        if (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1), cut = true;
        const std::string_view trimmed = core::trim_unicode(host);
        cut = cut || trimmed.size() != host.size();
        host = trimmed;
    }
    if (host.empty()) return "empty host";
    const std::string lowered = core::ascii_lower(host);
    // These names are refused whatever allow_private says. Only the end of the name counts, so
    // "localhost.example" goes on to the resolver.
    if (lowered == "localhost" || (lowered.size() > 9 && lowered.ends_with(".localhost")))
        return "host resolves to loopback";
    const std::string name(host);
    auto addresses = resolve(name, port);
    if (!addresses) return "cannot resolve " + name + ": " + addresses.error();
    if (addresses->empty()) return "cannot resolve " + name;
    // One refused address is enough, since a later connection may use any address of the name.
    for (const auto& address : *addresses)
        if (auto word = refused_class(address, allow_private))
            return name + " -> " + address_text(address) + " refused: " + std::string(*word);
    return std::nullopt;
}

}  // namespace kelm::iam
