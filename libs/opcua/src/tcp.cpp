/*
 * Frames and unframes OPC UA TCP messages held in byte buffers; no socket is touched here. When
 * connecting, a Hello is encoded, the peer's reply passes through decode_acknowledge, and
 * negotiate turns both sides' limits into the ones split_message needs for outgoing requests.
 * Incoming bytes go through read_chunk_header first, then a body decoder, or decode_secure_chunk
 * for secure channel traffic, whose results ChunkAssembler joins into whole messages. The
 * functions keep nothing between calls: the running state sits in the assembler, in SequenceCheck
 * and in the sequence counter that the caller lends to split_message.
 */
#include "opcua/tcp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {

// Appends the status unless the message already names it, so a name is not shown twice. With
// BadNodeIdUnknown, "no such node" becomes "no such node (BadNodeIdUnknown (2150891520))".
std::string UaError::text() const {
    const std::string name = status_name(status);
    if (message.find(name) != std::string::npos) return message;
    return fmt::format("{} ({})", message, status_text(status));
}

namespace {

struct TypeName {
    MessageType type;
    const char* letters;
};

// Both directions use this table: letters_of for writing and read_chunk_header for parsing. A row
// needs exactly three letters, since both sides index 0 to 2.
constexpr TypeName kTypes[] = {
    {MessageType::hello, "HEL"},         {MessageType::acknowledge, "ACK"}, {MessageType::error, "ERR"},
    {MessageType::reverse_hello, "RHE"}, {MessageType::open, "OPN"},        {MessageType::message, "MSG"},
    {MessageType::close, "CLO"},
};

const char* letters_of(MessageType type) {
    for (const auto& t : kTypes) {
        if (t.type == type) return t.letters;
    }
    // Reached only for a value without a row in kTypes.
    return "MSG";
}

// Decides two things: which types may be split into 'C' and 'A' chunks, and which ones
// decode_secure_chunk accepts.
bool is_secure(MessageType type) {
    return type == MessageType::open || type == MessageType::message || type == MessageType::close;
}

// Writes the 8-byte header with a size patched in by `finish_frame`.
void start_frame(Encoder& e, MessageType type, char chunk) {
    const char* letters = letters_of(type);
    for (int i = 0; i < 3; ++i) e.byte(static_cast<std::uint8_t>(letters[i]));
    e.byte(static_cast<std::uint8_t>(chunk));
    e.uint32(0);
}

std::vector<std::uint8_t> finish_frame(Encoder& e) {
    // Offset 4 follows the three letters and the chunk byte. It is counted from the start of the
    // encoder, so an encoder must hold one frame only. The size includes the 8 header bytes, as
    // read_chunk_header expects.
    e.patch_uint32(4, static_cast<std::uint32_t>(e.size()));
    return e.take();
}

// The field order is the wire order and must stay the same as in read_limits. All four values are
// 32-bit, so a swap would still decode, but into the wrong limits.
void write_limits(Encoder& e, const TransportLimits& l) {
    e.uint32(l.receive_buffer_size);
    e.uint32(l.send_buffer_size);
    e.uint32(l.max_message_size);
    e.uint32(l.max_chunk_count);
}

TransportLimits read_limits(Decoder& d) {
    TransportLimits l;
    l.receive_buffer_size = d.uint32();
    l.send_buffer_size = d.uint32();
    l.max_message_size = d.uint32();
    l.max_chunk_count = d.uint32();
    return l;
}

// Keeps the decoder's own status, so a length beyond the limits stays distinguishable from plainly
// malformed bytes.
std::unexpected<UaError> decode_failure(const Decoder& d, const char* what) {
    return ua_fail(d.status(), fmt::format("malformed {}: {}", what, d.error()));
}

}  // namespace

// Checks the type, then the chunk byte, then the size, so bytes that are not this protocol are
// reported as an unknown type and not as a huge chunk. A caller can run it on the first 8 bytes,
// before reserving room for the rest.
UaResult<ChunkHeader> read_chunk_header(std::span<const std::uint8_t, kHeaderSize> bytes,
                                        std::uint32_t receive_buffer_size) {
    ChunkHeader header;
    bool known = false;
    for (const auto& t : kTypes) {
        if (bytes[0] == t.letters[0] && bytes[1] == t.letters[1] && bytes[2] == t.letters[2]) {
            header.type = t.type;
            known = true;
        }
    }
    if (!known) return ua_fail(status::BadTcpMessageTypeInvalid, "unknown message type");
    header.chunk = static_cast<char>(bytes[3]);
    // 'F' (final) fits every known type, while 'C' (more to come) and 'A' (abort) are accepted
    // only for OPN, MSG and CLO. A Hello marked 'C' is refused.
    const bool chunk_ok =
        header.chunk == 'F' || (is_secure(header.type) && (header.chunk == 'C' || header.chunk == 'A'));
    if (!chunk_ok) return ua_fail(status::BadTcpMessageTypeInvalid, "invalid chunk type");
    // Little-endian, independent of the host's byte order: 00 20 00 00 gives 0x2000, or 8192.
    header.size = static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
                  (static_cast<std::uint32_t>(bytes[6]) << 16) | (static_cast<std::uint32_t>(bytes[7]) << 24);
    // The size counts the header itself, so 8 is the smallest valid value. Without this check,
    // subtracting the header from a smaller size would wrap around.
    if (header.size < kHeaderSize) return ua_fail(status::BadTcpMessageTypeInvalid, "message size below its header");
    if (header.size > receive_buffer_size) {
        return ua_fail(status::BadTcpMessageTooLarge,
                       fmt::format("peer announced a {} byte chunk, above the negotiated {} bytes", header.size,
                                   receive_buffer_size));
    }
    return header;
}

std::vector<std::uint8_t> encode_hello(const Hello& hello) {
    Encoder e;
    start_frame(e, MessageType::hello, 'F');
    e.uint32(hello.protocol_version);
    write_limits(e, hello.limits);
    e.string(std::string_view(hello.endpoint_url));
    return finish_frame(e);
}

std::vector<std::uint8_t> encode_acknowledge(const Acknowledge& ack) {
    Encoder e;
    start_frame(e, MessageType::acknowledge, 'F');
    e.uint32(ack.protocol_version);
    write_limits(e, ack.limits);
    return finish_frame(e);
}

std::vector<std::uint8_t> encode_error(const ErrorMessage& error) {
    Encoder e;
    start_frame(e, MessageType::error, 'F');
    e.status_code(error.error);
    e.string(std::string_view(error.reason));
    return finish_frame(e);
}

UaResult<Hello> decode_hello(std::span<const std::uint8_t> body) {
    Decoder d(body);
    Hello h;
    h.protocol_version = d.uint32();
    h.limits = read_limits(d);
    h.endpoint_url = d.string().str();
    // One check covers all the reads above, which relies on the decoder remembering a failed read.
    if (!d.ok()) return decode_failure(d, "Hello");
    return h;
}

UaResult<Acknowledge> decode_acknowledge(std::span<const std::uint8_t> body) {
    Decoder d(body);
    Acknowledge a;
    a.protocol_version = d.uint32();
    a.limits = read_limits(d);
    if (!d.ok()) return decode_failure(d, "Acknowledge");
    // A size equal to kMinBufferSize passes. The message and chunk limits are not bounded here,
    // because 0 is a valid value that split_message takes as no limit.
    if (a.limits.receive_buffer_size < kMinBufferSize || a.limits.send_buffer_size < kMinBufferSize) {
        return ua_fail(status::BadConnectionRejected,
                       fmt::format("peer buffer sizes {} and {} are below the minimum of {} bytes",
                                   a.limits.receive_buffer_size, a.limits.send_buffer_size, kMinBufferSize));
    }
    return a;
}

UaResult<ErrorMessage> decode_error(std::span<const std::uint8_t> body) {
    Decoder d(body);
    ErrorMessage m;
    m.error = d.status_code();
    m.reason = d.string().str();
    if (!d.ok()) return decode_failure(d, "Error message");
    return m;
}

// Each direction gets the smaller of the sender's and the receiver's buffer: if we can send 65536
// bytes and the peer receives 8192, send_buffer_size becomes 8192. Our own message and chunk
// limits are not part of the result, so a caller that still needs them must keep `ours`.
TransportLimits negotiate(const TransportLimits& ours, const Acknowledge& theirs) {
    TransportLimits out;
    // We send chunks the peer can receive and receive chunks it promised to send.
    out.send_buffer_size = std::min(ours.send_buffer_size, theirs.limits.receive_buffer_size);
    out.receive_buffer_size = std::min(ours.receive_buffer_size, theirs.limits.send_buffer_size);
    // What we send is bounded by what the peer accepts; what we accept stays ours.
    out.max_message_size = theirs.limits.max_message_size;
    out.max_chunk_count = theirs.limits.max_chunk_count;
    return out;
}

UaResult<SecureChunk> decode_secure_chunk(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < kHeaderSize) return ua_fail(status::BadDecodingError, "chunk shorter than its header");
    // The real length serves as the size limit, so a header announcing more bytes than are present
    // fails here with BadTcpMessageTooLarge. One announcing fewer is caught by the equality check
    // below.
    auto header = read_chunk_header(chunk.first<kHeaderSize>(), static_cast<std::uint32_t>(chunk.size()));
    if (!header) return std::unexpected(header.error());
    if (!is_secure(header->type)) return ua_fail(status::BadTcpMessageTypeInvalid, "not a secure channel message");
    if (header->size != chunk.size()) return ua_fail(status::BadDecodingError, "chunk size does not match its header");
    SecureChunk out;
    out.header = *header;
    Decoder d(chunk.subspan(kHeaderSize));
    out.channel_id = d.uint32();
    if (header->type == MessageType::open) {
        out.policy_uri = d.string().str();
        const ByteString certificate = d.byte_string();
        const ByteString thumbprint = d.byte_string();
        // Null and empty certificates both pass. Testing d.ok() first lets truncated input fall
        // through to the decode failure below instead of being reported as a security error.
        if (d.ok() &&
            ((certificate.bytes && !certificate.bytes->empty()) || (thumbprint.bytes && !thumbprint.bytes->empty()))) {
            return ua_fail(status::BadSecurityChecksFailed, "certificates are not used with security policy None");
        }
        if (d.ok() && out.policy_uri != kSecurityPolicyNone) {
            return ua_fail(status::BadSecurityPolicyRejected,
                           fmt::format("security policy {} is not supported", out.policy_uri));
        }
    } else {
        out.token_id = d.uint32();
    }
    out.sequence_number = d.uint32();
    out.request_id = d.uint32();
    if (!d.ok()) return decode_failure(d, "secure channel chunk");
    // position() counts from behind the header, so the header size is added back. In a MSG chunk,
    // four 32-bit fields take 16 bytes and the body starts at offset 24.
    out.body = chunk.subspan(kHeaderSize + d.position());
    return out;
}

// All refusals come before the loop, so a rejected request uses up no sequence numbers.
UaResult<std::vector<std::vector<std::uint8_t>>> split_message(const ChunkingParams& params,
                                                               std::span<const std::uint8_t> message,
                                                               std::uint32_t& next_sequence) {
    // Header 8, channel id 4, sequence number and request id 8. A token id adds 4, for 24 in all;
    // an OPN chunk instead carries the policy string with its length prefix and two null byte
    // strings of 4 bytes each. This sum must match what the loop writes, or chunks outgrow the
    // peer's buffer.
    std::size_t overhead = kHeaderSize + 4 + 8;
    if (params.type == MessageType::open) {
        overhead += 4 + std::char_traits<char>::length(kSecurityPolicyNone) + 4 + 4;
    } else {
        overhead += 4;
    }
    // Equality is refused too: it would leave per_chunk at 0 and divide by zero below, and a
    // smaller buffer would wrap the subtraction.
    if (params.send_buffer_size <= overhead) {
        return ua_fail(status::BadTcpInternalError, "the peer's receive buffer cannot hold a chunk");
    }
    const std::size_t per_chunk = params.send_buffer_size - overhead;
    // Rounds up: with a buffer of 8192, per_chunk is 8168, so 10000 bytes need 2 chunks, of 8168
    // and 1832 bytes. An empty message still gets one chunk, as the peer needs an 'F' to see its
    // end.
    const std::size_t chunks = message.empty() ? 1 : (message.size() + per_chunk - 1) / per_chunk;
    if (params.max_message_size != 0 && message.size() > params.max_message_size) {
        return ua_fail(status::BadRequestTooLarge,
                       fmt::format("request of {} bytes exceeds the peer's message size of {} bytes", message.size(),
                                   params.max_message_size));
    }
    if (params.max_chunk_count != 0 && chunks > params.max_chunk_count) {
        return ua_fail(status::BadRequestTooLarge,
                       fmt::format("request needs {} chunks, the peer accepts {}", chunks, params.max_chunk_count));
    }
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t offset = i * per_chunk;
        const std::size_t length = std::min(per_chunk, message.size() - offset);
        Encoder e;
        start_frame(e, params.type, i + 1 == chunks ? 'F' : 'C');
        e.uint32(params.channel_id);
        if (params.type == MessageType::open) {
            e.string(std::string_view(kSecurityPolicyNone));
            e.int32(-1);  // no sender certificate
            e.int32(-1);  // no receiver thumbprint
        } else {
            e.uint32(params.token_id);
        }
        e.uint32(next_sequence++);
        e.uint32(params.request_id);
        e.raw(message.subspan(offset, length));
        out.push_back(finish_frame(e));
    }
    return out;
}

// Has three outcomes: an error, an empty optional while more chunks are due, or the whole message
// after 'F'. Each error drops the partial message, and the chunk that caused it is not kept
// either.
UaResult<std::optional<std::vector<std::uint8_t>>> ChunkAssembler::add(const SecureChunk& chunk) {
    if (request_id_ && *request_id_ != chunk.request_id) {
        reset();
        return ua_fail(status::BadTcpMessageTypeInvalid, "chunks of two messages are interleaved");
    }
    if (chunk.header.chunk == 'A') {
        reset();
        Decoder d(chunk.body);
        const StatusCode code = d.status_code();
        const std::string reason = d.string().str();
        // A readable abort passes on the peer's own status code; an unreadable one becomes
        // BadDecodingError.
        return ua_fail(d.ok() ? code : status::BadDecodingError,
                       fmt::format("peer aborted the message{}{}", reason.empty() ? "" : ": ", reason));
    }
    // Both limits are tested before the chunk is stored, so the buffer does not grow past them.
    // With a limit of 2, the third chunk fails as 2 + 1 > 2. Zero means unlimited.
    if (limits_.max_chunk_count != 0 && chunks_ + 1 > limits_.max_chunk_count) {
        reset();
        return ua_fail(status::BadTcpMessageTooLarge,
                       fmt::format("message exceeds the negotiated {} chunks", limits_.max_chunk_count));
    }
    if (limits_.max_message_size != 0 && body_.size() + chunk.body.size() > limits_.max_message_size) {
        reset();
        return ua_fail(status::BadTcpMessageTooLarge,
                       fmt::format("message exceeds the negotiated {} bytes", limits_.max_message_size));
    }
    request_id_ = chunk.request_id;
    ++chunks_;
    body_.insert(body_.end(), chunk.body.begin(), chunk.body.end());
    if (chunk.header.chunk != 'F') return std::optional<std::vector<std::uint8_t>>{};
    std::vector<std::uint8_t> whole = std::move(body_);
    // A moved-from vector has no specified content, so reset() has to clear it before the next
    // message.
    reset();
    return std::optional<std::vector<std::uint8_t>>(std::move(whole));
}

void ChunkAssembler::reset() {
    body_.clear();
    chunks_ = 0;
    request_id_.reset();
}

bool SequenceCheck::accept(std::uint32_t number) {
    // The first number is taken as it comes; later ones must follow by one. Unsigned addition
    // wraps from 4294967295 to 0, and from 4294966272 upwards any restart below 1024 is accepted
    // as well.
    const bool fine = !last_ || number == *last_ + 1 || (*last_ > 4294966271u && number < 1024);
    // Stored even after a mismatch: after 5, a 9 returns false, but a following 10 returns true.
    // The caller must act on the first false.
    last_ = number;
    return fine;
}

}  // namespace kelm::opcua
