// IP addresses and CIDR blocks as settings name them ("10.0.0.0/8",
// "::1", "fd00::/8"): parsed once, then matched against a connection's peer
// address or a forwarded client address. IPv4-mapped IPv6 addresses count
// as their IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::core {

struct IpAddress {
    // IPv4 in the first four bytes when `v4`; otherwise the 16 IPv6 bytes.
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;

    // A bare IPv4 or IPv6 address; IPv6 may stand in brackets. No port, no
    // zone, no surrounding blanks.
    static std::optional<IpAddress> parse(std::string_view text);
    int bit_count() const { return v4 ? 32 : 128; }
};

class IpBlock {
public:
    // An address (a block of one) or address "/" prefix length. Host bits
    // below the prefix are ignored. Fails with a message saying what is
    // wrong with the text.
    static Result<IpBlock> parse(std::string_view text);
    bool contains(const IpAddress& address) const;

private:
    IpAddress base_;
    int prefix_ = 0;
};

class IpBlockList {
public:
    IpBlockList() = default;
    // Every entry must parse; the error names the first bad entry's index.
    static Result<IpBlockList> parse(const std::vector<std::string>& entries, std::string_view setting);

    bool empty() const { return blocks_.empty(); }
    // Whether the text is an address inside one of the blocks.
    bool contains(std::string_view address) const;

private:
    std::vector<IpBlock> blocks_;
};

}  // namespace kelm::core
