// UA-TCP framing and secure conversation with security policy None: the
// Hello, Acknowledge and Error messages, the chunk headers of OpenSecureChannel,
// MSG and CloseSecureChannel, splitting a message into chunks and putting
// the chunks of an answer back together.
//
// Every size read from the wire is checked against the negotiated limits
// before a buffer is made for it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/binary.hpp"

namespace kelm::opcua {

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::uint32_t kProtocolVersion = 0;
// The smallest buffer a UA-TCP peer may announce.
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::size_t kHeaderSize = 8;

// A failure of the stack: the status a peer or the stack gave and the text
// that explains it.
struct UaError {
    StatusCode status;
    std::string message;
    // "<message>" or, when the message does not say it, "<message> (<status text>)".
    std::string text() const;
};

template <class T>
using UaResult = std::expected<T, UaError>;

inline std::unexpected<UaError> ua_fail(StatusCode status, std::string message) {
    return std::unexpected<UaError>(UaError{status, std::move(message)});
}

// The four sizes both sides announce; 0 means "no limit" for message size
// and chunk count.
struct TransportLimits {
    std::uint32_t receive_buffer_size = 65536;
    std::uint32_t send_buffer_size = 65536;
    std::uint32_t max_message_size = 16 * 1024 * 1024;
    std::uint32_t max_chunk_count = 512;
};

struct Hello {
    std::uint32_t protocol_version = kProtocolVersion;
    TransportLimits limits;
    std::string endpoint_url;
};

struct Acknowledge {
    std::uint32_t protocol_version = kProtocolVersion;
    TransportLimits limits;
};

struct ErrorMessage {
    StatusCode error;
    std::string reason;
};

enum class MessageType : std::uint8_t { hello, acknowledge, error, reverse_hello, open, message, close };

struct ChunkHeader {
    MessageType type = MessageType::message;
    char chunk = 'F';  // 'F' final, 'C' intermediate, 'A' abort
    std::uint32_t size = 0;
};

// Reads the 8-byte header. Refuses an unknown type, a chunk letter other
// than F (or C and A for secure conversation messages), a size below the
// header and a size above `receive_buffer_size`.
UaResult<ChunkHeader> read_chunk_header(std::span<const std::uint8_t, kHeaderSize> bytes,
                                        std::uint32_t receive_buffer_size);

std::vector<std::uint8_t> encode_hello(const Hello& hello);
std::vector<std::uint8_t> encode_acknowledge(const Acknowledge& ack);
std::vector<std::uint8_t> encode_error(const ErrorMessage& error);
// The bodies after the 8-byte header.
UaResult<Hello> decode_hello(std::span<const std::uint8_t> body);
UaResult<Acknowledge> decode_acknowledge(std::span<const std::uint8_t> body);
UaResult<ErrorMessage> decode_error(std::span<const std::uint8_t> body);

// The sizes of the connection once the peer acknowledged: chunks we send fit
// its receive buffer, chunks we accept fit the smaller of our receive buffer
// and its send buffer; message size and chunk count are the peer's, bounding
// what we send (what we accept stays bounded by our own announcement).
TransportLimits negotiate(const TransportLimits& ours, const Acknowledge& theirs);

// One secure conversation chunk, headers decoded, the body still a slice.
struct SecureChunk {
    ChunkHeader header;
    std::uint32_t channel_id = 0;
    // OPN: the asymmetric security header's policy URI; MSG and CLO: the token id.
    std::string policy_uri;
    std::uint32_t token_id = 0;
    std::uint32_t sequence_number = 0;
    std::uint32_t request_id = 0;
    std::span<const std::uint8_t> body;
};

// Decodes a whole chunk (header included). With policy None there is no
// signature or padding; a certificate or thumbprint is refused.
UaResult<SecureChunk> decode_secure_chunk(std::span<const std::uint8_t> chunk);

struct ChunkingParams {
    MessageType type = MessageType::message;
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;
    std::uint32_t request_id = 0;
    // Limits the peer accepts: its receive buffer, message size and chunk count.
    std::uint32_t send_buffer_size = 65536;
    std::uint32_t max_message_size = 0;
    std::uint32_t max_chunk_count = 0;
};

// Splits an encoded message (type id and structure) into chunks no larger
// than the peer's receive buffer, numbering them from `next_sequence`.
// Refuses a message beyond the peer's message size or chunk count with
// BadRequestTooLarge.
UaResult<std::vector<std::vector<std::uint8_t>>> split_message(const ChunkingParams& params,
                                                               std::span<const std::uint8_t> message,
                                                               std::uint32_t& next_sequence);

// Puts the chunks of one message back together, checking each against our
// message size and chunk count before keeping its body.
class ChunkAssembler {
public:
    explicit ChunkAssembler(TransportLimits ours) : limits_(ours) {}

    // The whole message once the final chunk arrived; nothing for an
    // intermediate chunk; an error for an abort chunk or a broken limit.
    UaResult<std::optional<std::vector<std::uint8_t>>> add(const SecureChunk& chunk);
    void reset();
    // The bytes of the message being put together.
    std::size_t held() const { return body_.size(); }

private:
    TransportLimits limits_;
    std::vector<std::uint8_t> body_;
    std::uint32_t chunks_ = 0;
    std::optional<std::uint32_t> request_id_;
};

// Checks that sequence numbers of received chunks go up by one (wrapping
// only from near the top back to a small number).
class SequenceCheck {
public:
    bool accept(std::uint32_t number);

private:
    std::optional<std::uint32_t> last_;
};

}  // namespace kelm::opcua
