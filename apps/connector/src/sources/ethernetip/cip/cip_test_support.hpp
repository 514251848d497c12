// Reply frames as a controller sends them, for the codec tests and the
// controller stand-in of the adapter tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sources/ethernetip/cip/cip_codec.hpp"

namespace kelm::sources::ethernetip::cip::testing {

inline void append_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline Bytes with_header(std::uint16_t command, std::uint32_t session, std::uint64_t context, const Bytes& body,
                         std::uint32_t status = 0) {
    Bytes out = encode_header(EncapHeader{.command = command,
                                          .length = static_cast<std::uint16_t>(body.size()),
                                          .session = session,
                                          .status = status,
                                          .context = context});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes register_reply(std::uint32_t session, std::uint64_t context, std::uint32_t status = 0) {
    return with_header(kRegisterSession, session, context, Bytes{0x01, 0x00, 0x00, 0x00}, status);
}

// The SendRRData reply around a CIP message.
inline Bytes rr_reply(std::uint32_t session, std::uint64_t context, const Bytes& message) {
    Bytes body = {0, 0, 0, 0, 0, 0};
    append_u16(body, 2);
    append_u16(body, kNullAddressItem);
    append_u16(body, 0);
    append_u16(body, kUnconnectedDataItem);
    append_u16(body, static_cast<std::uint16_t>(message.size()));
    body.insert(body.end(), message.begin(), message.end());
    return with_header(kSendRRData, session, context, body);
}

// A Read Tag reply: the type word (with the handle of a structure) and the
// value bytes.
inline Bytes read_tag_message(std::uint16_t type, const Bytes& data, std::optional<std::uint16_t> handle = {}) {
    Bytes m = {0xCC, 0x00, 0x00, 0x00};
    append_u16(m, type);
    if (handle) append_u16(m, *handle);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// A refusal: the service answering, its general status and extended words.
inline Bytes error_message(std::uint8_t service, std::uint8_t status, const std::vector<std::uint16_t>& extended = {}) {
    Bytes m = {service, 0x00, status, static_cast<std::uint8_t>(extended.size())};
    for (auto w : extended) append_u16(m, w);
    return m;
}

// The symbol names of a Read Tag request path ("Station", "Speed"), joined
// with "." and indexes written as "[i]": what the stand-in looks tags up by.
inline std::optional<std::string> requested_tag(const Bytes& frame) {
    // header 24, interface 4, timeout 2, count 2, null item 4, data item 4,
    // Unconnected Send: service, size, 4 path bytes, 2 ticks, 2 length.
    const std::size_t start = kEncapHeaderSize + 16 + 10;
    if (frame.size() < start + 2 || frame[start] != kReadTagService) return std::nullopt;
    const std::size_t words = frame[start + 1];
    std::size_t i = start + 2;
    const std::size_t end = i + 2 * words;
    if (frame.size() < end) return std::nullopt;
    std::string name;
    while (i < end) {
        if (frame[i] == 0x91) {
            const std::size_t len = frame[i + 1];
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(&frame[i + 2]), len);
            i += 2 + len + (len % 2);
        } else if (frame[i] == 0x28) {
            name += "[" + std::to_string(frame[i + 1]) + "]";
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return name;
}

}  // namespace kelm::sources::ethernetip::cip::testing
