// FOCAS/Ethernet frames and the data payload's sub-packets: the one place
// where the byte layouts live, as pure encode and decode functions, plus the
// routine that reads exactly one frame from a caller-owned stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "focas/error.hpp"

namespace kelm::focas {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t FRAME_HEADER_LEN = 10;
inline constexpr std::uint8_t FRAME_MAGIC[4] = {0xa0, 0xa0, 0xa0, 0xa0};

// The kind word of a frame; words outside the named six are kept as read.
enum class FrameKindTag { OpenRequest, OpenResponse, CloseRequest, CloseResponse, DataRequest, DataResponse, Other };

struct FrameKind {
    FrameKindTag tag = FrameKindTag::Other;
    std::uint16_t raw = 0;  // meaningful for Other only

    static FrameKind open_request() { return {FrameKindTag::OpenRequest, 0}; }
    static FrameKind open_response() { return {FrameKindTag::OpenResponse, 0}; }
    static FrameKind close_request() { return {FrameKindTag::CloseRequest, 0}; }
    static FrameKind close_response() { return {FrameKindTag::CloseResponse, 0}; }
    static FrameKind data_request() { return {FrameKindTag::DataRequest, 0}; }
    static FrameKind data_response() { return {FrameKindTag::DataResponse, 0}; }
    static FrameKind from_word(std::uint16_t word);

    friend bool operator==(const FrameKind&, const FrameKind&) = default;
};

std::uint16_t kind_word(FrameKind kind);

struct FocasFrame {
    std::uint16_t version = 1;
    FrameKind kind;
    Bytes payload;

    friend bool operator==(const FocasFrame&, const FocasFrame&) = default;
};

struct RequestSubPacket {
    std::uint16_t cls = 1;
    std::uint32_t function = 0;
    std::int32_t args[5] = {0, 0, 0, 0, 0};
    Bytes payload;

    friend bool operator==(const RequestSubPacket&, const RequestSubPacket&) = default;
};

struct ResponseSubPacket {
    std::uint16_t cls = 1;
    std::uint32_t function = 0;
    EwCode result = 0;
    Bytes data;

    friend bool operator==(const ResponseSubPacket&, const ResponseSubPacket&) = default;
};

struct CodecError {
    enum class Kind { TooShort, BadMagic, LengthMismatch, PayloadTooLarge, MalformedSubPacket };
    Kind kind;
    std::size_t first = 0;   // header length, or byte count
    std::size_t second = 0;  // bytes present after the header
    std::string reason;      // MalformedSubPacket only

    std::string message() const;
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

CodecResult<Bytes> encode_frame(const FocasFrame& frame);
CodecResult<FocasFrame> decode_frame(ByteView bytes);

CodecResult<std::vector<ByteView>> split_subpackets(ByteView payload);
CodecResult<Bytes> join_subpackets(std::span<const ByteView> bodies);
CodecResult<Bytes> join_subpackets(std::span<const Bytes> bodies);

Bytes encode_request_subpacket(const RequestSubPacket& packet);
CodecResult<RequestSubPacket> decode_request_subpacket(ByteView body);
CodecResult<Bytes> encode_response_subpacket(const ResponseSubPacket& packet);
CodecResult<ResponseSubPacket> decode_response_subpacket(ByteView body);

// A readable byte stream owned by the caller. read_some returns the number of
// bytes read, 0 when the stream has ended, or the stream error's text.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into) = 0;
    virtual std::expected<void, std::string> write_all(ByteView bytes) = 0;
};

// Reads exactly one frame. `buffer` ends up holding the raw bytes read for
// this frame so far, so that a caller may record them even on failure.
std::expected<FocasFrame, FocasError> read_focas_frame(ByteStream& stream, Bytes& buffer);

// Encodes and writes one frame; nothing is written when encoding fails.
std::expected<void, FocasError> write_frame(ByteStream& stream, const FocasFrame& frame);

// Big-endian helpers shared by the codec, the decoders and the simulator.
inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace kelm::focas
