#include "server/server_connection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {

namespace msg = server_msg;

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(10);
constexpr auto kHelloTimeout = std::chrono::seconds(10);
constexpr std::size_t kNonceLength = 32;
constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

DateTime now_utc() {
    return DateTime::from_unix_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

NodeId n0(std::uint32_t i) {
    return NodeId{0, i};
}

template <class T>
std::vector<std::uint8_t> message(std::uint32_t type, const T& value) {
    return encode_message(type, value);
}

std::vector<std::uint8_t> random_nonce(std::size_t length) {
    auto bytes = crypto::random_bytes(length);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>(length, 0);
}

const SecurityPolicy* policy_of_encryption(std::string_view algorithm) {
    for (const char* uri : {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"}) {
        const SecurityPolicy* p = find_security_policy(uri);
        if (p != nullptr && p->encryption_uri == algorithm) return p;
    }
    return nullptr;
}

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

// ---- discovery

ApplicationDescription Connection::application() const {
    ApplicationDescription a;
    a.application_uri = config_.application_uri;
    a.product_uri = config_.product_uri;
    a.application_name.text = config_.application_name;
    a.application_type = 0;  // server
    a.discovery_urls = {config_.endpoint_url};
    return a;
}

std::vector<EndpointDescription> Connection::endpoints() const {
    std::vector<EndpointDescription> out;
    for (const auto& ep : config_.endpoints) {
        EndpointDescription e;
        e.endpoint_url = config_.endpoint_url;
        e.server = application();
        if (config_.pki) e.server_certificate.bytes = config_.pki->certificate();
        e.security_mode = ep.mode;
        e.security_policy_uri = ep.security_policy_uri;
        for (const auto& login : config_.logins) {
            UserTokenPolicy p;
            p.policy_id = login.id;
            p.token_type = login.anonymous ? UserTokenType::anonymous : UserTokenType::user_name;
            if (!login.anonymous && !ep.user_token_policy_uri.empty()) p.security_policy_uri = ep.user_token_policy_uri;
            e.user_identity_tokens.push_back(std::move(p));
        }
        e.transport_profile_uri = kTransportProfile;
        e.security_level = ep.mode == MessageSecurityMode::sign_and_encrypt ? 3
                           : ep.mode == MessageSecurityMode::sign           ? 2
                                                                            : 0;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::uint8_t> Connection::get_endpoints(Decoder& d) {
    const auto request = decode_get_endpoints_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    GetEndpointsResponse response;
    response.header = response_header(request.header);
    response.endpoints = endpoints();
    return message(type_id::GetEndpointsResponse, response);
}

std::vector<std::uint8_t> Connection::find_servers(Decoder& d) {
    const auto request = msg::decode_find_servers(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    Encoder e;
    e.node_id(n0(msg::id::FindServersResponse));
    encode(e, response_header(request.header));
    const bool wanted = request.server_uris.empty() ||
                        std::any_of(request.server_uris.begin(), request.server_uris.end(),
                                    [&](const auto& uri) { return uri && *uri == config_.application_uri; });
    std::vector<ApplicationDescription> servers;
    if (wanted) servers.push_back(application());
    e.array(servers, [](Encoder& enc, const ApplicationDescription& a) { encode(enc, a); });
    return e.take();
}

// ---- sessions

Session* Connection::session_for(const RequestHeader& header, StatusCode& error, bool need_active) {
    auto it = sessions_.find(node_id_text(header.authentication_token));
    if (header.authentication_token.is_null() || it == sessions_.end()) {
        error = status::BadSessionIdInvalid;
        return nullptr;
    }
    if (need_active && !it->second.activated) {
        error = status::BadSessionNotActivated;
        return nullptr;
    }
    it->second.last_used = Clock::now();
    return &it->second;
}

void Connection::publish_session_count() {
    DataValue v;
    v.value = Variant::scalar(server_.sessions_.load());
    v.status = StatusCode{};
    v.source_timestamp = now_utc();
    v.server_timestamp = v.source_timestamp;
    space_.write_value(n0(ns0::CurrentSessionCount), std::move(v));
}

void Connection::close_session(const NodeId& token) {
    if (sessions_.erase(node_id_text(token)) > 0) {
        server_.sessions_.fetch_sub(1);
        publish_session_count();
    }
}

std::vector<std::uint8_t> Connection::create_session(Decoder& d) {
    const auto request = decode_create_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    const auto& client_nonce = request.client_nonce.bytes.value_or(std::vector<std::uint8_t>{});
    const auto& client_certificate = request.client_certificate.bytes.value_or(std::vector<std::uint8_t>{});
    if (policy_ != nullptr) {
        if (client_nonce.size() < kNonceLength) return fault(request.header, status::BadNonceInvalid);
        if (client_certificate != asymmetric_.peer_certificate) {
            return fault(request.header, status::BadCertificateInvalid);
        }
    }
    std::uint32_t count = server_.sessions_.load();
    do {
        if (count >= config_.limits.max_sessions) return fault(request.header, status::BadTooManySessions);
    } while (!server_.sessions_.compare_exchange_weak(count, count + 1));

    Session session;
    session.session_id = NodeId{0, Opaque{random_nonce(16)}};
    session.token = NodeId{0, Opaque{random_nonce(32)}};
    session.name = request.session_name;
    session.nonce = random_nonce(kNonceLength);
    session.client_certificate = client_certificate;
    session.timeout_ms =
        std::clamp(std::isfinite(request.requested_session_timeout) ? request.requested_session_timeout
                                                                    : config_.limits.max_session_timeout_ms,
                   config_.limits.min_session_timeout_ms, config_.limits.max_session_timeout_ms);
    session.last_used = Clock::now();

    CreateSessionResponse response;
    response.header = response_header(request.header);
    response.session_id = session.session_id;
    response.authentication_token = session.token;
    response.revised_session_timeout = session.timeout_ms;
    response.server_nonce.bytes = session.nonce;
    if (config_.pki) response.server_certificate.bytes = config_.pki->certificate();
    response.server_endpoints = endpoints();
    if (policy_ != nullptr) {
        crypto::Bytes proof = client_certificate;
        proof.insert(proof.end(), client_nonce.begin(), client_nonce.end());
        auto signature = crypto::rsa_sign(config_.pki->key(), policy_->asymmetric_signature, proof);
        if (!signature) {
            server_.sessions_.fetch_sub(1);
            return fault(request.header, status::BadInternalError);
        }
        response.server_signature.algorithm = std::string(policy_->signature_uri);
        response.server_signature.signature.bytes = std::move(*signature);
    }
    response.max_request_message_size = config_.transport.max_message_size;
    sessions_.emplace(node_id_text(session.token), std::move(session));
    publish_session_count();
    return message(type_id::CreateSessionResponse, response);
}

std::vector<std::uint8_t> Connection::activate_session(Decoder& d) {
    const auto request = decode_activate_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error, false);
    if (session == nullptr) return fault(request.header, error);
    if (policy_ != nullptr) {
        auto key = crypto::RsaKey::from_certificate(asymmetric_.peer_certificate);
        crypto::Bytes proof = config_.pki->certificate();
        proof.insert(proof.end(), session->nonce.begin(), session->nonce.end());
        const auto signature = request.client_signature.signature.bytes.value_or(crypto::Bytes{});
        if (!key || !crypto::rsa_verify(*key, policy_->asymmetric_signature, proof, signature)) {
            return fault(request.header, status::BadApplicationSignatureInvalid);
        }
    }
    const ExtensionObject& token = request.user_identity_token;
    const ServerLogin* login = nullptr;
    Decoder t(token.body);
    const auto* token_type = std::get_if<std::uint32_t>(&token.type_id.identifier);
    const std::uint32_t kind = token.encoding == ExtensionObject::Encoding::none ? type_id::AnonymousIdentityToken
                               : token_type != nullptr                           ? *token_type
                                                                                 : 0;
    if (kind == type_id::AnonymousIdentityToken) {
        for (const auto& l : config_.logins) {
            if (l.anonymous) login = &l;
        }
        if (login == nullptr) return fault(request.header, status::BadIdentityTokenRejected);
    } else if (kind == type_id::UserNameIdentityToken) {
        t.optional_text();  // policy id: every endpoint takes every login
        const std::string user = t.string().str();
        const auto secret = t.byte_string().bytes.value_or(std::vector<std::uint8_t>{});
        const std::string algorithm = t.string().str();
        if (!t.ok()) return fault(request.header, status::BadIdentityTokenInvalid);
        std::string password;
        if (algorithm.empty()) {
            // A password in the clear only inside an encrypted channel.
            if (mode_ != MessageSecurityMode::sign_and_encrypt) {
                return fault(request.header, status::BadIdentityTokenInvalid);
            }
            password.assign(secret.begin(), secret.end());
        } else {
            const SecurityPolicy* p = policy_of_encryption(algorithm);
            if (p == nullptr || !config_.pki) return fault(request.header, status::BadIdentityTokenInvalid);
            auto plain = crypto::rsa_decrypt(config_.pki->key(), p->asymmetric_padding, secret);
            if (!plain || plain->size() < 4) return fault(request.header, status::BadIdentityTokenInvalid);
            Decoder pd(*plain);
            const std::uint32_t length = pd.uint32();
            if (length > plain->size() - 4 || length < session->nonce.size()) {
                return fault(request.header, status::BadIdentityTokenInvalid);
            }
            const auto body = std::span<const std::uint8_t>(*plain).subspan(4, length);
            const auto nonce = body.subspan(body.size() - session->nonce.size());
            if (!std::equal(nonce.begin(), nonce.end(), session->nonce.begin())) {
                return fault(request.header, status::BadIdentityTokenInvalid);
            }
            password.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(session->nonce.size()));
        }
        bool accepted = false;
        for (const auto& l : config_.logins) {
            if (l.anonymous) continue;
            // Every password is compared, so the time taken does not tell which user exists.
            const bool match = secrets_equal(l.password, password) && l.user == user;
            if (match && !accepted) {
                accepted = true;
                login = &l;
            }
        }
        if (!accepted) return fault(request.header, status::BadUserAccessDenied);
    } else {
        return fault(request.header, status::BadIdentityTokenInvalid);
    }
    session->activated = true;
    session->nonce = random_nonce(kNonceLength);
    ActivateSessionResponse response;
    response.header = response_header(request.header);
    response.server_nonce.bytes = session->nonce;
    return message(type_id::ActivateSessionResponse, response);
}

std::vector<std::uint8_t> Connection::close_session(Decoder& d) {
    const auto request = decode_close_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error, false);
    if (session == nullptr) return fault(request.header, error);
    // Publish requests still waiting get their answer now.
    for (const auto& p : session->publishes) {
        RequestHeader h;
        h.request_handle = p.request_handle;
        outbox_.push_back(Outgoing{p.request_id, fault(h, status::BadSessionClosed)});
    }
    close_session(session->token);
    Encoder e;
    e.node_id(n0(type_id::CloseSessionResponse));
    encode(e, response_header(request.header));
    return e.take();
}

}  // namespace kelm::opcua
