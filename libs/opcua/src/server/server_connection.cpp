// The secure channel of a connection: Hello, OpenSecureChannel, message
// chunks in and out, and the dispatch of each service request.
#include "server/server_connection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "opcua/status.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua {

namespace msg = server_msg;

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(10);
constexpr auto kHelloTimeout = std::chrono::seconds(10);

}  // namespace

Connection::Connection(Server& server, TcpSocket socket, std::uint32_t channel_id)
    : server_(server),
      config_(server.config()),
      space_(*server.address_space()),
      socket_(std::move(socket)),
      limits_(server.config().transport),
      channel_id_(channel_id) {}

Connection::~Connection() {
    while (!sessions_.empty()) close_session(sessions_.begin()->second.token);
}

Clock::time_point Connection::token_clock() const {
    return config_.clock ? config_.clock() : Clock::now();
}

void Connection::fail(const UaError& error) {
    if (socket_.is_open()) {
        const auto bytes = encode_error(ErrorMessage{error.status, error.message});
        (void)socket_.send_all(bytes, Clock::now() + std::chrono::seconds(1));
    }
    socket_.close();
}

void Connection::serve() {
    const auto hello_by = Clock::now() + kHelloTimeout;
    while (socket_.is_open() && !server_.stopping_.load() && !closing_) {
        if (!hello_done_ && Clock::now() > hello_by) {
            fail(UaError{status::BadTimeout, "no Hello in time"});
            break;
        }
        if (auto got = receive_one(); !got) {
            if (got.error().status != status::BadConnectionClosed) fail(got.error());
            break;
        }
        tick();
        if (auto sent = flush(); !sent) break;
    }
    socket_.close();
}

UaResult<void> Connection::receive_one() {
    if (!socket_.wait_readable(Clock::now() + std::chrono::milliseconds(20))) return {};
    const auto deadline = Clock::now() + kIoTimeout;
    std::array<std::uint8_t, kHeaderSize> head{};
    if (auto got = socket_.receive_exact(head, deadline); !got) return got;
    auto header = read_chunk_header(head, limits_.receive_buffer_size);
    if (!header) return std::unexpected(header.error());
    std::vector<std::uint8_t> frame(header->size);
    std::copy(head.begin(), head.end(), frame.begin());
    if (auto got = socket_.receive_exact(std::span<std::uint8_t>(frame).subspan(kHeaderSize), deadline); !got) {
        return got;
    }
    if (!hello_done_) {
        if (header->type != MessageType::hello) {
            return ua_fail(status::BadTcpMessageTypeInvalid, "the first message must be a Hello");
        }
        return on_hello(std::span<const std::uint8_t>(frame).subspan(kHeaderSize));
    }
    switch (header->type) {
        case MessageType::open: return on_open(frame);
        case MessageType::message:
        case MessageType::close: return on_message(frame);
        default: return ua_fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
    }
}

UaResult<void> Connection::on_hello(std::span<const std::uint8_t> body) {
    auto hello = decode_hello(body);
    if (!hello) return std::unexpected(hello.error());
    if (hello->endpoint_url.size() > 4096) {
        return ua_fail(status::BadTcpEndpointUrlInvalid, "endpoint URL longer than 4096 bytes");
    }
    if (hello->limits.receive_buffer_size < kMinBufferSize || hello->limits.send_buffer_size < kMinBufferSize) {
        return ua_fail(status::BadConnectionRejected, "buffer sizes below 8192 bytes");
    }
    const TransportLimits& ours = config_.transport;
    Acknowledge ack;
    ack.limits.receive_buffer_size = std::min(ours.receive_buffer_size, hello->limits.send_buffer_size);
    ack.limits.send_buffer_size = std::min(ours.send_buffer_size, hello->limits.receive_buffer_size);
    ack.limits.max_message_size = ours.max_message_size;
    ack.limits.max_chunk_count = ours.max_chunk_count;
    limits_.receive_buffer_size = ack.limits.receive_buffer_size;
    limits_.send_buffer_size = ack.limits.send_buffer_size;
    limits_.max_message_size = hello->limits.max_message_size;
    limits_.max_chunk_count = hello->limits.max_chunk_count;
    assembler_.emplace(TransportLimits{ack.limits.receive_buffer_size, ack.limits.send_buffer_size,
                                       ours.max_message_size, ours.max_chunk_count});
    hello_done_ = true;
    return socket_.send_all(encode_acknowledge(ack), Clock::now() + kIoTimeout);
}

UaResult<void> Connection::on_open(std::span<const std::uint8_t> frame) {
    Decoder peek(frame.subspan(kHeaderSize));
    peek.uint32();
    const std::string policy_uri = peek.string().str();
    const ByteString sender = peek.byte_string();
    if (!peek.ok()) return ua_fail(peek.status(), "malformed asymmetric security header: " + peek.error());
    if (frame[3] != 'F') return ua_fail(status::BadTcpMessageTypeInvalid, "OpenSecureChannel must be one chunk");

    const SecurityPolicy* policy = nullptr;
    if (policy_uri != kSecurityPolicyNone) {
        policy = find_security_policy(policy_uri);
        const bool offered = std::any_of(config_.endpoints.begin(), config_.endpoints.end(),
                                         [&](const ServerEndpoint& e) { return e.security_policy_uri == policy_uri; });
        if (policy == nullptr || !offered || !config_.pki) {
            return ua_fail(status::BadSecurityPolicyRejected,
                           fmt::format("security policy {} is not offered", policy_uri));
        }
    } else if (std::none_of(config_.endpoints.begin(), config_.endpoints.end(),
                            [](const ServerEndpoint& e) { return e.security_policy_uri == kSecurityPolicyNone; })) {
        return ua_fail(status::BadSecurityPolicyRejected, "security policy None is not offered");
    }
    if (channel_open_ && policy != policy_) {
        return ua_fail(status::BadSecurityPolicyRejected, "a renewal must keep the channel's security policy");
    }

    std::optional<OpenedChunk> opened;
    SecureChunk chunk;
    if (policy == nullptr) {
        auto decoded = decode_secure_chunk(frame);
        if (!decoded) return std::unexpected(decoded.error());
        chunk = *decoded;
    } else {
        if (!channel_open_) {
            const std::vector<std::uint8_t> certificate = sender.bytes.value_or(std::vector<std::uint8_t>{});
            std::vector<std::string> warnings;
            auto trusted = config_.pki->check_peer(certificate, "", config_.trust_all_client_certs, warnings);
            for (const auto& w : warnings) {
                if (config_.warn) config_.warn(w);
            }
            if (!trusted) {
                if (config_.warn) config_.warn("client certificate refused: " + trusted.error().message);
                return std::unexpected(trusted.error());
            }
            auto key = crypto::RsaKey::from_certificate(certificate);
            if (!key) return ua_fail(status::BadCertificateInvalid, "client certificate: " + key.error());
            if (key->bits() < policy->min_key_bits || key->bits() > policy->max_key_bits) {
                return ua_fail(status::BadCertificatePolicyCheckFailed,
                               fmt::format("client key of {} bits is outside the policy's {} to {} bits", key->bits(),
                                           policy->min_key_bits, policy->max_key_bits));
            }
            asymmetric_.policy = policy;
            asymmetric_.own_certificate = config_.pki->certificate();
            asymmetric_.own_key = config_.pki->key();
            asymmetric_.peer_certificate = certificate;
            asymmetric_.peer_key = std::move(*key);
        }
        auto open = open_asymmetric(frame, asymmetric_);
        if (!open) return std::unexpected(open.error());
        opened = std::move(*open);
        chunk = opened->chunk;
    }
    if (!sequence_.accept(chunk.sequence_number)) {
        return ua_fail(status::BadSequenceNumberInvalid, "chunks out of sequence");
    }
    Decoder d(chunk.body);
    const NodeId type = d.node_id();
    if (type != n0(type_id::OpenSecureChannelRequest)) {
        return ua_fail(status::BadTcpMessageTypeInvalid, "OPN without an OpenSecureChannel request");
    }
    const auto request = decode_open_secure_channel_request(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed OpenSecureChannel request: " + d.error());
    const bool renew = request.request_type == 1;
    if (renew != channel_open_ || (renew && chunk.channel_id != channel_id_)) {
        return ua_fail(status::BadSecureChannelIdInvalid,
                       renew ? "renewal of an unknown channel" : "the channel is already open");
    }
    if (policy == nullptr) {
        if (request.security_mode != MessageSecurityMode::none) {
            return ua_fail(status::BadSecurityModeRejected, "policy None takes mode None");
        }
    } else {
        const bool offered = std::any_of(config_.endpoints.begin(), config_.endpoints.end(), [&](const auto& e) {
            return e.security_policy_uri == policy_uri && e.mode == request.security_mode;
        });
        if (!offered || (renew && request.security_mode != mode_)) {
            return ua_fail(status::BadSecurityModeRejected, "security mode not offered with this policy");
        }
    }
    OpenSecureChannelResponse response;
    response.header = response_header(request.header);
    response.token.channel_id = channel_id_;
    response.token.token_id = ++token_id_;
    response.token.created_at = now_utc();
    response.token.revised_lifetime = std::clamp<std::uint32_t>(request.requested_lifetime, 10'000, 3'600'000);
    previous_token_expires_ = token_expires_;
    token_expires_ = token_clock() + std::chrono::milliseconds(response.token.revised_lifetime);
    response.server_nonce.bytes = std::vector<std::uint8_t>{};
    if (policy != nullptr) {
        const auto& client_nonce = request.client_nonce.bytes.value_or(std::vector<std::uint8_t>{});
        if (client_nonce.size() != policy->nonce_length) {
            return ua_fail(status::BadNonceInvalid, "client nonce of the wrong length");
        }
        auto server_nonce = random_nonce(policy->nonce_length);
        TokenKeys keys{derive_keys(*policy, client_nonce, server_nonce),
                       derive_keys(*policy, server_nonce, client_nonce)};
        std::erase_if(symmetric_.tokens, [&](const auto& t) { return t.first + 1 != token_id_; });
        symmetric_.tokens[token_id_] = std::move(keys);
        symmetric_.policy = policy;
        symmetric_.encrypt = request.security_mode == MessageSecurityMode::sign_and_encrypt;
        response.server_nonce.bytes = std::move(server_nonce);
    }
    policy_ = policy;
    mode_ = policy == nullptr ? MessageSecurityMode::none : request.security_mode;
    channel_open_ = true;
    return send(MessageType::open, chunk.request_id, token_id_,
                encode_message(type_id::OpenSecureChannelResponse, response));
}

UaResult<void> Connection::on_message(std::span<const std::uint8_t> frame) {
    if (!channel_open_) return ua_fail(status::BadSecureChannelIdInvalid, "no secure channel is open");
    std::optional<OpenedChunk> opened;
    SecureChunk chunk;
    if (policy_ == nullptr) {
        auto decoded = decode_secure_chunk(frame);
        if (!decoded) return std::unexpected(decoded.error());
        chunk = *decoded;
        if (chunk.token_id != token_id_ && chunk.token_id + 1 != token_id_) {
            return ua_fail(status::BadSecureChannelTokenUnknown, "unknown security token");
        }
    } else {
        auto open = open_symmetric(frame, symmetric_);
        if (!open) return std::unexpected(open.error());
        opened = std::move(*open);
        chunk = opened->chunk;
    }
    if (chunk.channel_id != channel_id_) return ua_fail(status::BadSecureChannelIdInvalid, "another channel's id");
    const bool current = chunk.token_id == token_id_;
    if (token_clock() >= (current ? token_expires_ : previous_token_expires_)) {
        return ua_fail(status::BadSecureChannelTokenUnknown,
                       current ? "the security token has expired" : "the renewed security token has expired");
    }
    if (!sequence_.accept(chunk.sequence_number)) {
        return ua_fail(status::BadSequenceNumberInvalid, "chunks out of sequence");
    }
    if (chunk.header.type == MessageType::close) {
        closing_ = true;
        return {};
    }
    const bool aborted = chunk.header.chunk == 'A';
    auto whole = assembler_->add(chunk);
    if (!whole) {
        if (aborted) return {};
        return std::unexpected(whole.error());
    }
    if (!whole->has_value()) return {};
    handle(chunk.request_id, **whole);
    return {};
}

UaResult<void> Connection::send(MessageType type, std::uint32_t request_id, std::uint32_t token_id,
                                std::span<const std::uint8_t> bytes) {
    ChunkingParams params;
    params.type = type;
    params.channel_id = channel_id_;
    params.token_id = token_id;
    params.request_id = request_id;
    params.send_buffer_size = limits_.send_buffer_size;
    params.max_message_size = limits_.max_message_size;
    params.max_chunk_count = limits_.max_chunk_count;
    auto chunks = policy_ == nullptr          ? split_message(params, bytes, next_sequence_)
                  : type == MessageType::open ? seal_asymmetric(params, asymmetric_, bytes, next_sequence_)
                                              : seal_symmetric(params, symmetric_, bytes, next_sequence_);
    if (!chunks) return std::unexpected(chunks.error());
    const auto deadline = Clock::now() + kIoTimeout;
    for (const auto& chunk : *chunks) {
        if (auto sent = socket_.send_all(chunk, deadline); !sent) return sent;
    }
    return {};
}

UaResult<void> Connection::flush() {
    while (!outbox_.empty()) {
        Outgoing out = std::move(outbox_.front());
        outbox_.pop_front();
        auto sent = send(MessageType::message, out.request_id, token_id_, out.message);
        if (!sent && sent.error().status == status::BadRequestTooLarge) {
            // An answer the client cannot take becomes a fault it can.
            Decoder d(out.message);
            d.node_id();
            const auto header = decode_response_header(d);
            ResponseHeader fault_header;
            fault_header.timestamp = now_utc();
            fault_header.request_handle = header.request_handle;
            fault_header.service_result = status::BadResponseTooLarge;
            sent = send(MessageType::message, out.request_id, token_id_,
                        encode_message(type_id::ServiceFault, fault_header));
        }
        if (!sent) {
            socket_.close();
            return sent;
        }
    }
    return {};
}

ResponseHeader Connection::response_header(const RequestHeader& request, StatusCode result) {
    ResponseHeader h;
    h.timestamp = now_utc();
    h.request_handle = request.request_handle;
    h.service_result = result;
    return h;
}

std::vector<std::uint8_t> Connection::fault(const RequestHeader& header, StatusCode code) {
    return encode_message(type_id::ServiceFault, response_header(header, code));
}

std::vector<std::uint8_t> Connection::answer(std::span<const std::uint8_t> bytes) {
    channel_open_ = true;
    handle(1, bytes);
    std::vector<std::uint8_t> out;
    if (!outbox_.empty()) out = std::move(outbox_.front().message);
    outbox_.clear();
    return out;
}

void Connection::handle(std::uint32_t request_id, std::span<const std::uint8_t> bytes) {
    Decoder d(bytes);
    const NodeId type = d.node_id();
    const auto* number = std::get_if<std::uint32_t>(&type.identifier);
    std::vector<std::uint8_t> out;
    if (!d.ok() || type.namespace_index != 0 || number == nullptr) {
        out = fault(RequestHeader{}, status::BadDecodingError);
    } else {
        switch (*number) {
            case type_id::GetEndpointsRequest: out = get_endpoints(d); break;
            case msg::id::FindServersRequest: out = find_servers(d); break;
            case type_id::CreateSessionRequest: out = create_session(d); break;
            case type_id::ActivateSessionRequest: out = activate_session(d); break;
            case type_id::CloseSessionRequest: out = close_session(d); break;
            case msg::id::BrowseRequest: out = browse(d); break;
            case msg::id::BrowseNextRequest: out = browse_next(d); break;
            case msg::id::TranslateRequest: out = translate(d); break;
            case type_id::ReadRequest: out = read(d); break;
            case msg::id::WriteRequest: out = write(d); break;
            case msg::id::CreateSubscriptionRequest: out = create_subscription(d); break;
            case msg::id::ModifySubscriptionRequest: out = modify_subscription(d); break;
            case msg::id::SetPublishingModeRequest: out = set_publishing_mode(d); break;
            case msg::id::DeleteSubscriptionsRequest: out = delete_subscriptions(d); break;
            case msg::id::CreateMonitoredItemsRequest: out = create_monitored_items(d); break;
            case msg::id::ModifyMonitoredItemsRequest: out = modify_monitored_items(d); break;
            case msg::id::SetMonitoringModeRequest: out = set_monitoring_mode(d); break;
            case msg::id::DeleteMonitoredItemsRequest: out = delete_monitored_items(d); break;
            case msg::id::RepublishRequest: out = republish(d); break;
            case msg::id::PublishRequest: {
                auto now = publish(request_id, d);
                if (!now) return;
                out = std::move(*now);
                break;
            }
            default: {
                const auto header = decode_request_header(d);
                out = fault(header, d.ok() ? status::BadServiceUnsupported : status::BadDecodingError);
            }
        }
    }
    outbox_.push_back(Outgoing{request_id, std::move(out)});
}

}  // namespace kelm::opcua
