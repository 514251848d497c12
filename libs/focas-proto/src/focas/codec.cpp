#include "focas/codec.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelm::focas {
namespace {

constexpr std::size_t kMaxPayload = 65535;

CodecError malformed(std::string reason) {
    return CodecError{CodecError::Kind::MalformedSubPacket, 0, 0, std::move(reason)};
}

bool has_magic(ByteView bytes) {
    return bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, FRAME_MAGIC);
}

template <typename View>
CodecResult<Bytes> join(std::span<const View> bodies) {
    if (bodies.size() > 65535) {
        return std::unexpected(malformed("more than 65535 sub-packets"));
    }
    Bytes out;
    put16(out, static_cast<std::uint16_t>(bodies.size()));
    for (const auto& body : bodies) {
        if (body.size() > 65533) {
            return std::unexpected(CodecError{CodecError::Kind::PayloadTooLarge, body.size()});
        }
        put16(out, static_cast<std::uint16_t>(body.size() + 2));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// Fills buffer[from..) completely from the stream.
std::expected<void, FocasError> fill(ByteStream& stream, Bytes& buffer, std::size_t from) {
    while (from < buffer.size()) {
        auto got = stream.read_some(std::span(buffer).subspan(from));
        if (!got) {
            buffer.resize(from);
            return std::unexpected(FocasError::from_io(got.error()));
        }
        if (*got == 0) {
            buffer.resize(from);
            return std::unexpected(FocasError::io("early eof"));
        }
        from += *got;
    }
    return {};
}

}  // namespace

FrameKind FrameKind::from_word(std::uint16_t word) {
    switch (word) {
        case 0x0101: return open_request();
        case 0x0102: return open_response();
        case 0x0201: return close_request();
        case 0x0202: return close_response();
        case 0x2101: return data_request();
        case 0x2102: return data_response();
        default: return {FrameKindTag::Other, word};
    }
}

std::uint16_t kind_word(FrameKind kind) {
    switch (kind.tag) {
        case FrameKindTag::OpenRequest: return 0x0101;
        case FrameKindTag::OpenResponse: return 0x0102;
        case FrameKindTag::CloseRequest: return 0x0201;
        case FrameKindTag::CloseResponse: return 0x0202;
        case FrameKindTag::DataRequest: return 0x2101;
        case FrameKindTag::DataResponse: return 0x2102;
        case FrameKindTag::Other: return kind.raw;
    }
    return kind.raw;
}

std::string CodecError::message() const {
    switch (kind) {
        case Kind::TooShort: return "frame shorter than its header";
        case Kind::BadMagic: return "frame does not start with a0 a0 a0 a0";
        case Kind::LengthMismatch:
            return fmt::format("payload length {} does not match the {} bytes received", first, second);
        case Kind::PayloadTooLarge:
            return fmt::format("payload of {} bytes does not fit the 16-bit frame length", first);
        case Kind::MalformedSubPacket: return fmt::format("malformed sub-packet: {}", reason);
    }
    return {};
}

CodecResult<Bytes> encode_frame(const FocasFrame& frame) {
    if (frame.payload.size() > kMaxPayload) {
        return std::unexpected(CodecError{CodecError::Kind::PayloadTooLarge, frame.payload.size()});
    }
    Bytes out;
    out.reserve(FRAME_HEADER_LEN + frame.payload.size());
    out.insert(out.end(), std::begin(FRAME_MAGIC), std::end(FRAME_MAGIC));
    put16(out, frame.version);
    put16(out, kind_word(frame.kind));
    put16(out, static_cast<std::uint16_t>(frame.payload.size()));
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

CodecResult<FocasFrame> decode_frame(ByteView bytes) {
    const std::size_t n = bytes.size();
    if (n < FRAME_HEADER_LEN) {
        if (n >= 4 && !has_magic(bytes)) {
            return std::unexpected(CodecError{CodecError::Kind::BadMagic});
        }
        return std::unexpected(CodecError{CodecError::Kind::TooShort});
    }
    if (!has_magic(bytes)) {
        return std::unexpected(CodecError{CodecError::Kind::BadMagic});
    }
    const std::size_t length = be16(&bytes[8]);
    if (n != length + FRAME_HEADER_LEN) {
        return std::unexpected(CodecError{CodecError::Kind::LengthMismatch, length, n - FRAME_HEADER_LEN});
    }
    FocasFrame frame;
    frame.version = be16(&bytes[4]);
    frame.kind = FrameKind::from_word(be16(&bytes[6]));
    frame.payload.assign(bytes.begin() + FRAME_HEADER_LEN, bytes.end());
    return frame;
}

std::expected<FocasFrame, FocasError> read_focas_frame(ByteStream& stream, Bytes& buffer) {
    buffer.assign(FRAME_HEADER_LEN, 0);
    if (auto ok = fill(stream, buffer, 0); !ok) {
        return std::unexpected(ok.error());
    }
    if (!has_magic(buffer)) {
        return std::unexpected(FocasError::protocol(CodecError{CodecError::Kind::BadMagic}.message()));
    }
    const std::size_t length = be16(&buffer[8]);
    buffer.resize(FRAME_HEADER_LEN + length);
    if (auto ok = fill(stream, buffer, FRAME_HEADER_LEN); !ok) {
        return std::unexpected(ok.error());
    }
    auto frame = decode_frame(buffer);
    if (!frame) {
        return std::unexpected(FocasError::protocol(frame.error().message()));
    }
    return std::move(*frame);
}

std::expected<void, FocasError> write_frame(ByteStream& stream, const FocasFrame& frame) {
    auto bytes = encode_frame(frame);
    if (!bytes) {
        return std::unexpected(FocasError::protocol(bytes.error().message()));
    }
    if (auto ok = stream.write_all(*bytes); !ok) {
        return std::unexpected(FocasError::from_io(ok.error()));
    }
    return {};
}

CodecResult<std::vector<ByteView>> split_subpackets(ByteView payload) {
    if (payload.size() < 2) {
        return std::unexpected(malformed("no sub-packet count"));
    }
    const std::size_t count = be16(payload.data());
    std::vector<ByteView> bodies;
    bodies.reserve(count);
    std::size_t p = 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (payload.size() - p < 2) {
            return std::unexpected(malformed("sub-packet length missing"));
        }
        const std::size_t length = be16(&payload[p]);
        if (length < 2 || length > payload.size() - p) {
            return std::unexpected(malformed("sub-packet longer than the frame"));
        }
        bodies.push_back(payload.subspan(p + 2, length - 2));
        p += length;
    }
    return bodies;
}

CodecResult<Bytes> join_subpackets(std::span<const ByteView> bodies) {
    return join(bodies);
}
CodecResult<Bytes> join_subpackets(std::span<const Bytes> bodies) {
    return join(bodies);
}

Bytes encode_request_subpacket(const RequestSubPacket& packet) {
    Bytes out;
    out.reserve(26 + packet.payload.size());
    put16(out, packet.cls);
    put32(out, packet.function);
    for (std::int32_t arg : packet.args) {
        put32(out, static_cast<std::uint32_t>(arg));
    }
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return out;
}

CodecResult<RequestSubPacket> decode_request_subpacket(ByteView body) {
    if (body.size() < 26) {
        return std::unexpected(malformed("request sub-packet shorter than 26 bytes"));
    }
    RequestSubPacket packet;
    packet.cls = be16(&body[0]);
    packet.function = be32(&body[2]);
    for (std::size_t i = 0; i < 5; ++i) {
        packet.args[i] = static_cast<std::int32_t>(be32(&body[6 + 4 * i]));
    }
    packet.payload.assign(body.begin() + 26, body.end());
    return packet;
}

CodecResult<Bytes> encode_response_subpacket(const ResponseSubPacket& packet) {
    if (packet.data.size() > kMaxPayload) {
        return std::unexpected(CodecError{CodecError::Kind::PayloadTooLarge, packet.data.size()});
    }
    Bytes out;
    out.reserve(14 + packet.data.size());
    put16(out, packet.cls);
    put32(out, packet.function);
    put16(out, static_cast<std::uint16_t>(packet.result));
    put32(out, 0);
    put16(out, static_cast<std::uint16_t>(packet.data.size()));
    out.insert(out.end(), packet.data.begin(), packet.data.end());
    return out;
}

CodecResult<ResponseSubPacket> decode_response_subpacket(ByteView body) {
    if (body.size() < 14) {
        return std::unexpected(malformed("response sub-packet shorter than 14 bytes"));
    }
    ResponseSubPacket packet;
    packet.cls = be16(&body[0]);
    packet.function = be32(&body[2]);
    packet.result = static_cast<EwCode>(be16(&body[6]));
    if (packet.result != 0) {
        return packet;
    }
    const std::size_t length = be16(&body[12]);
    if (body.size() < 14 + length) {
        return std::unexpected(malformed("payload longer than its sub-packet"));
    }
    packet.data.assign(body.begin() + 14, body.begin() + 14 + static_cast<std::ptrdiff_t>(length));
    return packet;
}

}  // namespace kelm::focas
