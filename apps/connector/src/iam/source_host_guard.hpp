// The guard for sources that callers add at run time: such a source may not
// reach this machine, the cloud metadata service, broadcast or multicast
// groups, nor (unless allowed) private networks. Names are resolved, so a
// name that points at a refused address is refused too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "core/error.hpp"

namespace kelm::iam {

// One resolved address: 4 bytes for IPv4, 16 for IPv6.
struct ResolvedAddress {
    std::vector<std::uint8_t> bytes;
};

// The resolver: the addresses of a host and port in the resolver's order,
// or the resolver's error text.
using HostResolver = std::function<std::expected<std::vector<ResolvedAddress>, std::string>(const std::string& host,
                                                                                            std::uint16_t port)>;

// The operating system's resolver (getaddrinfo); blocking.
HostResolver system_resolver();

// The class word of a refused address ("loopback", "unspecified",
// "multicast", "link-local (cloud metadata)", "link-local", "broadcast",
// "private range"), or none when the address is accepted.
std::optional<std::string_view> refused_class(const ResolvedAddress& address, bool allow_private);

// The usual text form: dotted IPv4, RFC 5952 IPv6 (IPv4-mapped written
// ::ffff:a.b.c.d).
std::string address_text(const ResolvedAddress& address);

// Success, or the refusal message. Blocking while the name resolves; run
// it where blocking work may run.
std::optional<std::string> check_source_host(std::string_view host, std::uint16_t port, bool allow_private,
                                             const HostResolver& resolve = system_resolver());

}  // namespace kelm::iam
