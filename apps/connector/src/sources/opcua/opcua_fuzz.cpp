// Fuzz target for the OPC UA stack's message decoder: the input is a stream
// of UA-TCP frames as a server sends them, or as a client sends them to our
// server. Each frame's header is checked
// against the receive buffer, secure conversation chunks are put back
// together within the limits, and each whole message is decoded by its
// type. Whatever decodes must encode back to bytes that decode the same.
//
// Every whole message is also answered by our server as a request on a
// channel without a session: whatever it is, the answer must be a message
// with a response header.
//
// Secured chunks under fixed keys: every MSG and CLO frame is also opened as
// a signed and as an encrypted chunk, every OPN frame as an asymmetric one,
// and every chunk body is sealed in both modes and opened again, which must
// give the body back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <opcua/pki.hpp>
#include <opcua/security.hpp>
#include <opcua/server.hpp>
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

const ua::SecurityPolicy& fixed_policy() {
    return *ua::find_security_policy("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
}

// Keys from fixed nonces: the same for every run.
ua::TokenKeys fixed_keys() {
    const std::vector<std::uint8_t> client(32, 0x11);
    const std::vector<std::uint8_t> server(32, 0x22);
    return ua::TokenKeys{ua::derive_keys(fixed_policy(), server, client),
                         ua::derive_keys(fixed_policy(), client, server)};
}

ua::SymmetricSecurity symmetric(bool encrypt, std::uint32_t token) {
    ua::SymmetricSecurity s;
    s.policy = &fixed_policy();
    s.encrypt = encrypt;
    s.tokens[token] = fixed_keys();
    return s;
}

// One key pair made once per process, standing for both ends.
const ua::AsymmetricSecurity& asymmetric() {
    static const ua::AsymmetricSecurity security = [] {
        ua::AsymmetricSecurity s;
        s.policy = &fixed_policy();
        auto key = ua::crypto::RsaKey::generate(2048);
        if (!key) broken("no RSA key");
        auto der = ua::make_self_signed_certificate(*key, ua::Identity{"urn:fuzz", "fuzz"}, 1);
        if (!der) broken("no certificate");
        s.own_key = s.peer_key = *key;
        s.own_certificate = s.peer_certificate = *der;
        return s;
    }();
    return security;
}

void check_opened(const ua::UaResult<ua::OpenedChunk>& opened) {
    if (!opened) {
        if (opened.error().message.empty()) broken("a refused secured chunk without a reason");
        return;
    }
    const auto& plain = opened->plain;
    const auto* body = opened->chunk.body.data();
    if (!opened->chunk.body.empty() &&
        (body < plain.data() || body + opened->chunk.body.size() > plain.data() + plain.size())) {
        broken("a secured chunk body outside its plain text");
    }
}

void open_secured(std::span<const std::uint8_t> frame, ua::MessageType type) {
    if (type == ua::MessageType::open) {
        check_opened(ua::open_asymmetric(frame, asymmetric()));
        return;
    }
    if (frame.size() < 16) return;
    const std::uint32_t token = static_cast<std::uint32_t>(frame[12]) | (static_cast<std::uint32_t>(frame[13]) << 8) |
                                (static_cast<std::uint32_t>(frame[14]) << 16) |
                                (static_cast<std::uint32_t>(frame[15]) << 24);
    for (bool encrypt : {false, true}) check_opened(ua::open_symmetric(frame, symmetric(encrypt, token)));
}

// Sealing any body and opening the chunks gives it back.
void seal_round_trip(std::span<const std::uint8_t> message) {
    for (bool encrypt : {false, true}) {
        // Both ends at once: what we seal with our keys we open with them.
        auto security = symmetric(encrypt, 7);
        security.tokens[7].remote = security.tokens[7].local;
        ua::ChunkingParams params;
        params.channel_id = 3;
        params.token_id = 7;
        params.request_id = 9;
        params.send_buffer_size = ua::kMinBufferSize;
        std::uint32_t sequence = 1;
        auto chunks = ua::seal_symmetric(params, security, message, sequence);
        if (!chunks) broken("a body could not be sealed");
        std::vector<std::uint8_t> back;
        for (const auto& chunk : *chunks) {
            if (chunk.size() > params.send_buffer_size) broken("a sealed chunk above the send buffer");
            auto opened = ua::open_symmetric(chunk, security);
            if (!opened) broken("a sealed chunk does not open");
            back.insert(back.end(), opened->chunk.body.begin(), opened->chunk.body.end());
        }
        if (!std::equal(back.begin(), back.end(), message.begin(), message.end())) {
            broken("a sealed body opens differently");
        }
    }
}

// One server for the whole run, with the standard nodes and anonymous logins.
ua::Server& server() {
    static ua::Server* const instance = [] {
        ua::ServerConfig c;
        c.application_name = "fuzz";
        c.application_uri = "urn:fuzz";
        c.endpoint_url = "opc.tcp://127.0.0.1:4840/";
        c.endpoints.push_back(ua::ServerEndpoint{"none", ua::kSecurityPolicyNone, ua::MessageSecurityMode::none, ""});
        c.logins.push_back(ua::ServerLogin{"ANONYMOUS", true, "", ""});
        return new ua::Server(std::move(c), std::make_shared<ua::AddressSpace>());
    }();
    return *instance;
}

void answer_as_server(std::span<const std::uint8_t> message) {
    const auto answer = server().answer_unbound(message);
    if (answer.empty()) broken("a request without an answer");
    ua::Decoder d(answer);
    d.node_id();
    ua::decode_response_header(d);
    if (!d.ok()) broken("an answer without a response header");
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
        open_secured(frame, header->type);
        auto chunk = ua::decode_secure_chunk(frame);
        if (!chunk) continue;
        seal_round_trip(chunk->body);
        if (chunk->body.size() > frame.size()) broken("a chunk body beyond its frame");
        auto whole = assembler.add(*chunk);
        if (!whole) continue;
        if (whole->has_value()) {
            if ((*whole)->size() > limits.max_message_size) broken("a message above the size limit");
            decode_message(**whole);
            answer_as_server(**whole);
        }
    }
    return 0;
}
