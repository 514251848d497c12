/*
 * Turns address and CIDR text into bytes and compares them by prefix. Blocks and the addresses
 * tested against them go through the same address parser, which folds IPv4-mapped IPv6 into plain
 * IPv4, so one block matches either spelling. A block adds a prefix length to its address, and a
 * list tries its blocks in order until one matches.
 */
#include "core/ip_block.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kelm::core {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // 45 characters is the longest text form of an IPv6 address, INET6_ADDRSTRLEN less its
    // terminator.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string copy(text);
    IpAddress out;
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        std::memcpy(out.bytes.data(), &v4, 4);
        out.v4 = true;
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &v6, 16);
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.bytes.data(), kMapped, sizeof kMapped) == 0) {
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::memset(out.bytes.data() + 4, 0, 12);
        out.v4 = true;
    }
    return out;
}

Result<IpBlock> IpBlock::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    const auto address = IpAddress::parse(text.substr(0, slash));
    if (!address) return fail(fmt::format("'{}' is not an IP address or CIDR block", text));
    // "::ffff:a.b.c.d/n" is written in IPv6 bits but matched as IPv4.
    const bool mapped = address->v4 && text.substr(0, slash).find(':') != std::string_view::npos;
    const int written_bits = mapped ? 128 : address->bit_count();
    IpBlock block;
    block.base_ = *address;
    block.prefix_ = address->bit_count();
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int prefix = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars takes a minus sign and stops without error at the first non-digit, so sign
        // and end are checked separately: "-1" parses as a number, and "8x" stops at the x.
        if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size() ||
            prefix < 0 || prefix > written_bits) {
            return fail(fmt::format("'{}': the prefix length must be 0 to {}", text, written_bits));
        }
        // The mapped form spends 96 bits ahead of the IPv4 part, so /104 becomes /8; /96 and
        // shorter become /0, which matches every IPv4 address.
        block.prefix_ = mapped ? std::max(prefix - 96, 0) : prefix;
    }
    return block;
}

bool IpBlock::contains(const IpAddress& address) const {
    if (address.v4 != base_.v4) return false;
    const int whole = prefix_ / 8;
    if (std::memcmp(address.bytes.data(), base_.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = prefix_ % 8;
    // Must come before the masked comparison: a /128 has whole == 16, and bytes[16] is past the
    // end of the array.
    if (rest == 0) return true;
    // For /22, rest is 6 and the mask is 0xfc: third bytes 4 and 7 both give 4, while 8 stays 8.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address.bytes[static_cast<std::size_t>(whole)] & mask) ==
           (base_.bytes[static_cast<std::size_t>(whole)] & mask);
}

Result<IpBlockList> IpBlockList::parse(const std::vector<std::string>& entries, std::string_view setting) {
    IpBlockList list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto block = IpBlock::parse(entries[i]);
        if (!block) return fail(fmt::format("{}[{}]: {}", setting, i, block.error().message));
        list.blocks_.push_back(*block);
    }
    return list;
}

bool IpBlockList::contains(std::string_view address) const {
    if (blocks_.empty()) return false;
    const auto parsed = IpAddress::parse(address);
    // Text that is no address matches nothing, not even a /0 block.
    if (!parsed) return false;
    for (const auto& block : blocks_)
        if (block.contains(*parsed)) return true;
    return false;
}

}  // namespace kelm::core
