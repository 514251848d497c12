// The CIP wire format this service speaks to Logix-family controllers: the
// EtherNet/IP encapsulation (RegisterSession, UnRegisterSession, SendRRData),
// an Unconnected Send through the Connection Manager to the controller in
// slot 0, and Read Tag by symbolic path. Pure encoding and decoding, so every
// frame can be checked without a socket and every reply decoded safely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::sources::ethernetip::cip {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kEncapHeaderSize = 24;
// Encapsulation commands.
inline constexpr std::uint16_t kRegisterSession = 0x0065;
inline constexpr std::uint16_t kUnRegisterSession = 0x0066;
inline constexpr std::uint16_t kSendRRData = 0x006F;
// CIP services.
inline constexpr std::uint8_t kReadTagService = 0x4C;
inline constexpr std::uint8_t kUnconnectedSendService = 0x52;
// Common packet format item types.
inline constexpr std::uint16_t kNullAddressItem = 0x0000;
inline constexpr std::uint16_t kUnconnectedDataItem = 0x00B2;
// A reply's data type word of a structure, followed by its handle.
inline constexpr std::uint16_t kStructureType = 0x02A0;

// The type of a value as the controller reports it.
enum class PlcValueType : std::uint8_t { boolean, sint, int16, dint, lint, real, dword, structure };

struct EncapHeader {
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::uint64_t context = 0;
    std::uint32_t options = 0;
};

// The request path of a tag: ANSI extended symbolic segments and element
// segments, padded to whole 16-bit words.
struct TagPath {
    Bytes encoded;
};

// "Program:Main.Station[2].Speed": members joined by ".", each an
// identifier (the first may carry a "Program:" scope) with optional
// "[i]" or "[i,j,k]" indexes. Errors say what is wrong with the name.
Result<TagPath> parse_tag_path(std::string_view name);

struct TagValue {
    PlcValueType type = PlcValueType::dint;
    std::uint16_t structure_handle = 0;
    Bytes data;
};

Bytes encode_header(const EncapHeader& header);
Result<EncapHeader> decode_header(const std::uint8_t* data, std::size_t size);

Bytes encode_register_session(std::uint64_t context);
Bytes encode_unregister_session(std::uint32_t session, std::uint64_t context);
// SendRRData carrying an Unconnected Send of one Read Tag (one element) to
// the controller in slot 0 of the backplane.
Bytes encode_read_tag_request(std::uint32_t session, std::uint64_t context, const TagPath& path);

// The session handle of a RegisterSession reply (whole frame).
Result<std::uint32_t> decode_register_reply(const std::uint8_t* data, std::size_t size);
// The value of a Read Tag reply carried by SendRRData (whole frame).
Result<TagValue> decode_read_tag_reply(const std::uint8_t* data, std::size_t size);

}  // namespace kelm::sources::ethernetip::cip
