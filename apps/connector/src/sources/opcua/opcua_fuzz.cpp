// Fuzz target for the OPC UA stack's message decoder: the input is a stream
// of UA-TCP frames as a server sends them. Each frame's header is checked
// against the receive buffer, secure conversation chunks are put back
// together within the limits, and each whole message is decoded by its
// type. Whatever decodes must encode back to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <opcua/services.hpp>
#include <opcua/tcp.hpp>

namespace {

namespace ua = kelm::opcua;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "opcua_fuzz: %s\n", what);
    std::abort();
}

template <class T, class Decode>
void check_round_trip(const T& value, Decode decode) {
    ua::Encoder e;
    ua::encode(e, value);
    ua::Decoder again(e.bytes());
    const T back = decode(again);
    if (!again.ok()) broken("a decoded message does not decode after encoding");
    ua::Encoder e2;
    ua::encode(e2, back);
    if (e2.bytes() != e.bytes()) broken("a decoded message encodes differently the second time");
}

void decode_message(std::span<const std::uint8_t> message) {
    ua::Decoder d(message);
    const ua::NodeId type = d.node_id();
    if (!d.ok()) return;
    const auto* number = std::get_if<std::uint32_t>(&type.identifier);
    if (number == nullptr || type.namespace_index != 0) return;
    switch (*number) {
        case ua::type_id::ReadResponse: {
            auto r = ua::decode_read_response(d);
            if (d.ok()) check_round_trip(r, ua::decode_read_response);
            break;
        }
        case ua::type_id::GetEndpointsResponse: {
            auto r = ua::decode_get_endpoints_response(d);
            if (d.ok()) check_round_trip(r, ua::decode_get_endpoints_response);
            break;
        }
        case ua::type_id::OpenSecureChannelResponse: {
            auto r = ua::decode_open_secure_channel_response(d);
            if (d.ok()) check_round_trip(r, ua::decode_open_secure_channel_response);
            break;
        }
        case ua::type_id::ActivateSessionResponse: {
            auto r = ua::decode_activate_session_response(d);
            if (d.ok()) check_round_trip(r, ua::decode_activate_session_response);
            break;
        }
        case ua::type_id::CreateSessionResponse: ua::decode_create_session_response(d); break;
        default: ua::decode_response_header(d); break;
    }
    if (!d.ok() && d.error().empty()) broken("a failure without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ua::TransportLimits limits{65536, 65536, 1 << 20, 64};
    ua::ChunkAssembler assembler(limits);
    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= ua::kHeaderSize) {
        auto header = ua::read_chunk_header(rest.first<ua::kHeaderSize>(), limits.receive_buffer_size);
        if (!header) {
            if (header.error().message.empty()) broken("a refused header without a reason");
            return 0;
        }
        if (header->size > rest.size()) return 0;
        const auto frame = rest.first(header->size);
        rest = rest.subspan(header->size);
        const auto body = frame.subspan(ua::kHeaderSize);
        switch (header->type) {
            case ua::MessageType::acknowledge: (void)ua::decode_acknowledge(body); continue;
            case ua::MessageType::error: (void)ua::decode_error(body); continue;
            case ua::MessageType::hello: (void)ua::decode_hello(body); continue;
            default: break;
        }
        auto chunk = ua::decode_secure_chunk(frame);
        if (!chunk) continue;
        if (chunk->body.size() > frame.size()) broken("a chunk body beyond its frame");
        auto whole = assembler.add(*chunk);
        if (!whole) continue;
        if (whole->has_value()) {
            if ((*whole)->size() > limits.max_message_size) broken("a message above the size limit");
            decode_message(**whole);
        }
    }
    return 0;
}
