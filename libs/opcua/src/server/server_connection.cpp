/*
 * Runs one client connection as a state machine: serve loops, receive_one reads at most one chunk
 * a turn, and hello_done_ and channel_open_ decide which handler takes it. on_hello settles the
 * buffer limits and creates the assembler, on_open issues or renews a token, and on_message
 * gathers chunks until a whole request can go to dispatch_request. Answers collect in outbox_,
 * which flush empties through send; only the OpenSecureChannel response goes to send directly. A
 * handler's error travels back through receive_one to serve, which tells the peer in an Error
 * message and closes the socket.
 */
#include "server/server_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "opcua/status.hpp"
#include "server/server_dispatch.hpp"
#include "server/server_publishing.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua {

namespace {

// Bounds the arrival of one chunk once its first bytes are there, and the sending of one whole
// message.
constexpr auto kIoTimeout = std::chrono::seconds(10);
// The largest message a connection may send before a session is activated on
// it: certificates and identity tokens fit many times over.
constexpr std::size_t kMessageLimitBeforeLogin = 256 * 1024;

Clock::duration handshake_timeout(const ServerLimits& limits) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(limits.handshake_timeout_ms));
}

}  // namespace

void refuse(TcpSocket& socket, const UaError& error) {
    if (socket.is_open()) {
        // A peer that does not read can hold up the close for one second at most.
        const auto bytes = encode_error(ErrorMessage{error.status, error.message});
        (void)socket.send_all(bytes, Clock::now() + std::chrono::seconds(1));
        // What the peer sent and we did not read would turn the close into a reset, which can drop the Error.
        std::array<std::uint8_t, 4096> unread{};
        // Reads without waiting and at most 16 times 4096 bytes, 64 KiB, so a peer that keeps
        // sending cannot keep this loop going.
        for (int i = 0; i < 16; ++i) {
            if (::recv(socket.native_handle(), unread.data(), unread.size(), MSG_DONTWAIT) <= 0) break;
        }
    }
    socket.close();
}

// The members are initialized in the order the class declares them, and services_ is built from
// security_, sessions_, outbox_ and limits_, so it must stay declared after them. The server's
// address space is dereferenced here and must exist before the first connection does.
Connection::Connection(Server& server, TcpSocket socket, std::uint32_t channel_id)
    : server_(server),
      config_(server.config()),
      socket_(std::move(socket)),
      limits_(server.config().transport),
      channel_id_(channel_id),
      sessions_(server.sessions_, *server.address_space(), server.config().limits),
      services_{config_, *server.address_space(), security_, sessions_, outbox_, limits_} {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    char text[INET6_ADDRSTRLEN] = {};
    // Only the address is kept, not the port, so all connections from one host share one count of
    // refused logins. If the call fails or the family is another one, peer_ stays empty.
    if (::getpeername(socket_.native_handle(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (address.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
        else if (address.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    peer_ = text;
}

// Token lifetimes and the count of refused logins follow the configured clock when there is one.
// The deadlines for I/O, handshake and login use Clock::now() directly and do not move with it.
Clock::time_point Connection::token_clock() const {
    return config_.clock ? config_.clock() : Clock::now();
}

void Connection::fail(const UaError& error) {
    refuse(socket_, error);
}

void Connection::serve() {
    handshake_by_ = Clock::now() + handshake_timeout(config_.limits);
    // Asked before anything is read, so a refused address gets its Error without even a Hello
    // being decoded.
    if (server_.refusing_logins_from(peer_, token_clock())) {
        fail(UaError{status::BadUserAccessDenied, "too many refused logins from this address; try again later"});
        socket_.close();
        return;
    }
    while (socket_.is_open() && !server_.stopping_.load() && !closing_) {
        // Each turn waits for data only briefly, so these deadlines hold for a silent client too.
        if (!channel_open_ && Clock::now() > handshake_by_) {
            fail(UaError{status::BadTimeout, hello_done_ ? "no secure channel opened in time" : "no Hello in time"});
            break;
        }
        if (channel_open_ && sessions_.any_activated()) {
            // The deadline moves along while a session is activated. When the last one goes, the
            // client still has a full handshake timeout to activate another.
            login_by_ = Clock::now() + handshake_timeout(config_.limits);
        } else if (channel_open_ && Clock::now() > login_by_) {
            fail(UaError{status::BadTimeout, "no session activated in time"});
            break;
        }
        if (channel_open_ && token_clock() >= token_grace_ends_) {
            fail(UaError{status::BadSecureChannelTokenUnknown, "the security token expired without a renewal"});
            break;
        }
        // Success also covers a turn in which nothing arrived, so the steps below run for a quiet
        // client too. A peer that has closed the connection gets no Error, as nobody is there to
        // read it.
        if (auto got = receive_one(); !got) {
            if (got.error().status != status::BadConnectionClosed) fail(got.error());
            break;
        }
        // Counted for the address before the refusal's answer goes: a
        // client that reconnects on it finds the count already there.
        if (const auto refused = sessions_.failed_logins(); refused > refusals_told_) {
            // The table's count only ever adds up here, so the server is told the difference: with
            // 2 told and 3 counted, 1 is noted.
            server_.note_refused_logins(peer_, refused - refusals_told_, token_clock());
            refusals_told_ = refused;
        }
        // Runs before flush, so what it puts in the outbox leaves in the same turn.
        publishing::tick(services_);
        if (auto sent = flush(); !sent) break;
        // Checked after flush, so the client gets the answer to its last refused login before the
        // Error that ends the connection.
        if (sessions_.failed_logins() >= kMaxFailedLogins) {
            fail(UaError{status::BadUserAccessDenied, "too many refused logins"});
            break;
        }
    }
    socket_.close();
}

UaResult<void> Connection::receive_one() {
    // No data within 20 ms is not an error: the empty result sends serve round its loop again,
    // where it checks its deadlines and the server's stop flag.
    if (!socket_.wait_readable(Clock::now() + std::chrono::milliseconds(20))) return {};
    // Header and body share this one deadline, so a client that sends byte by byte cannot stretch
    // a chunk beyond it.
    const auto deadline = Clock::now() + kIoTimeout;
    std::array<std::uint8_t, kHeaderSize> head{};
    if (auto got = socket_.receive_exact(head, deadline); !got) return got;
    auto header = read_chunk_header(head, limits_.receive_buffer_size);
    if (!header) return std::unexpected(header.error());
    // The size in the header counts the header itself. The bytes already read go in front and only
    // the rest is awaited: a chunk of 100 bytes with OPC UA's 8-byte header leaves 92. The
    // handlers get the frame whole, header included, except on_hello, which takes the body alone.
    std::vector<std::uint8_t> frame(header->size);
    std::copy(head.begin(), head.end(), frame.begin());
    if (auto got = socket_.receive_exact(std::span<std::uint8_t>(frame).subspan(kHeaderSize), deadline); !got) {
        return got;
    }
    // The first message must be a Hello and no later one may be: once hello_done_ is set, another
    // Hello falls to the default case below and ends the connection.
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
    // Each direction takes the smaller of what one side sends and the other receives, hence the
    // crossed names. If we receive up to 65536 bytes and the client sends up to 16384, we receive
    // chunks of at most 16384.
    ack.limits.receive_buffer_size = std::min(ours.receive_buffer_size, hello->limits.send_buffer_size);
    ack.limits.send_buffer_size = std::min(ours.send_buffer_size, hello->limits.receive_buffer_size);
    ack.limits.max_message_size = ours.max_message_size;
    ack.limits.max_chunk_count = ours.max_chunk_count;
    limits_.receive_buffer_size = ack.limits.receive_buffer_size;
    limits_.send_buffer_size = ack.limits.send_buffer_size;
    // Message size and chunk count are not negotiated but hold per receiver: limits_ takes the
    // client's, which bind our answers in send, while the assembler below takes ours, which bind
    // its requests.
    limits_.max_message_size = hello->limits.max_message_size;
    limits_.max_chunk_count = hello->limits.max_chunk_count;
    // on_message uses the assembler without checking for it. That holds because a channel can open
    // only after this Hello.
    assembler_.emplace(TransportLimits{ack.limits.receive_buffer_size, ack.limits.send_buffer_size,
                                       ours.max_message_size, ours.max_chunk_count});
    hello_done_ = true;
    // The OpenSecureChannel gets a full timeout of its own, not what the Hello left over.
    handshake_by_ = Clock::now() + handshake_timeout(config_.limits);
    return socket_.send_all(encode_acknowledge(ack), Clock::now() + kIoTimeout);
}

UaResult<void> Connection::on_open(std::span<const std::uint8_t> frame) {
    // The policy and the sender's certificate stand unencrypted at the front of the chunk and are
    // needed before the rest can be decrypted. This decoder reads only them, after skipping the
    // channel id, and open_chunk then starts again from the whole frame.
    Decoder peek(frame.subspan(kHeaderSize));
    peek.uint32();
    const std::string policy_uri = peek.string().str();
    const ByteString sender = peek.byte_string();
    if (!peek.ok()) return ua_fail(peek.status(), "malformed asymmetric security header: " + peek.error());
    // The fourth byte of the header tells the kind of chunk, and F marks a final one. An OPN never
    // reaches the assembler, so it has to be complete in itself.
    if (frame[3] != 'F') return ua_fail(status::BadTcpMessageTypeInvalid, "OpenSecureChannel must be one chunk");

    auto policy = offered_policy(policy_uri);
    if (!policy) return std::unexpected(policy.error());
    const auto opened = open_chunk(frame, *policy, sender);
    if (!opened) return std::unexpected(opened.error());
    // The chunk's body points into the frame or into the bytes held by opened, so opened must live
    // until the request is decoded.
    const SecureChunk& chunk = opened->chunk;
    auto request = open_request(chunk);
    if (!request) return std::unexpected(request.error());
    if (auto mode = check_mode(*policy, policy_uri, *request); !mode) return mode;
    auto response = issue_token(*policy, *request);
    if (!response) return std::unexpected(response.error());
    // Must be set before the response is sent, since send chooses how to seal it by this policy.
    // The steps above have all passed by now, so a refused request does not change policy or mode.
    security_.policy = *policy;
    security_.mode = *policy == nullptr ? MessageSecurityMode::none : request->security_mode;
    // From the first opening on: renewals do not extend it.
    if (!channel_open_) login_by_ = Clock::now() + handshake_timeout(config_.limits);
    channel_open_ = true;
    return send(MessageType::open, chunk.request_id, token_id_,
                encode_message(type_id::OpenSecureChannelResponse, *response));
}

// The policy the client asks for, when an endpoint offers it; null for None.
UaResult<const SecurityPolicy*> Connection::offered_policy(const std::string& policy_uri) const {
    const SecurityPolicy* policy = nullptr;
    if (policy_uri != kSecurityPolicyNone) {
        policy = find_security_policy(policy_uri);
        const bool offered = std::any_of(config_.endpoints.begin(), config_.endpoints.end(),
                                         [&](const ServerEndpoint& e) { return e.security_policy_uri == policy_uri; });
        // An unknown policy, one that no endpoint lists and a server without its own certificate
        // store all get the same answer.
        if (policy == nullptr || !offered || !config_.pki) {
            return ua_fail(status::BadSecurityPolicyRejected,
                           fmt::format("security policy {} is not offered", policy_uri));
        }
    }
    // A channel without security always opens: clients ask it for the
    // endpoints before they open a secured one. What it may serve when no
    // endpoint offers None is the dispatcher's to judge.
    if (channel_open_ && policy != security_.policy) {
        // The policies are compared by address, so find_security_policy has to return the same
        // object for a URI each time. None is null on both sides and compares equal.
        return ua_fail(status::BadSecurityPolicyRejected, "a renewal must keep the channel's security policy");
    }
    return policy;
}

// The first secured open: the client's certificate must be trusted and its
// key within the policy's sizes; it then signs and encrypts for the channel.
UaResult<void> Connection::trust_client(const SecurityPolicy& policy, const ByteString& sender) {
    // A certificate the client left out becomes an empty one and goes through the same check.
    const std::vector<std::uint8_t> certificate = sender.bytes.value_or(std::vector<std::uint8_t>{});
    std::vector<std::string> warnings;
    auto trusted = config_.pki->check_peer(certificate, "", config_.trust_all_client_certs, warnings);
    // Reported before the verdict is looked at, so warnings about a certificate that is then
    // accepted are heard too.
    for (const auto& w : warnings) {
        if (config_.warn) config_.warn(w);
    }
    if (!trusted) {
        if (config_.warn) config_.warn("client certificate refused: " + trusted.error().message);
        return std::unexpected(trusted.error());
    }
    auto key = crypto::RsaKey::from_certificate(certificate);
    if (!key) return ua_fail(status::BadCertificateInvalid, "client certificate: " + key.error());
    // Both bounds are inclusive: with a range of 2048 to 4096 bits, a key of 2048 passes and one
    // of 1024 does not.
    if (key->bits() < policy.min_key_bits || key->bits() > policy.max_key_bits) {
        return ua_fail(status::BadCertificatePolicyCheckFailed,
                       fmt::format("client key of {} bits is outside the policy's {} to {} bits", key->bits(),
                                   policy.min_key_bits, policy.max_key_bits));
    }
    // Filled only after every check has passed. The policy is kept as a pointer and must outlive
    // the connection.
    AsymmetricSecurity& asymmetric = security_.asymmetric;
    asymmetric.policy = &policy;
    asymmetric.own_certificate = config_.pki->certificate();
    asymmetric.own_key = config_.pki->key();
    asymmetric.peer_certificate = certificate;
    asymmetric.peer_key = std::move(*key);
    return {};
}

// The request's chunk, decoded or, under a policy, verified and decrypted;
// its body is a slice of the frame or of the decrypted bytes beside it.
UaResult<OpenedChunk> Connection::open_chunk(std::span<const std::uint8_t> frame, const SecurityPolicy* policy,
                                             const ByteString& sender) {
    if (policy == nullptr) {
        auto decoded = decode_secure_chunk(frame);
        if (!decoded) return std::unexpected(decoded.error());
        return OpenedChunk{std::move(*decoded), {}};
    }
    // The keys must be in place before open_asymmetric can use them. Renewals skip this step and
    // are opened with the certificate and key stored at the first opening.
    if (!channel_open_) {
        if (auto trusted = trust_client(*policy, sender); !trusted) return std::unexpected(trusted.error());
    }
    return open_asymmetric(frame, security_.asymmetric);
}

// The OpenSecureChannel request in the chunk: an issue on a new channel, a
// renewal on this one.
UaResult<OpenSecureChannelRequest> Connection::open_request(const SecureChunk& chunk) {
    // OPN and MSG chunks run through the same check, as they share one series of sequence numbers.
    if (!sequence_.accept(chunk.sequence_number)) {
        return ua_fail(status::BadSequenceNumberInvalid, "chunks out of sequence");
    }
    Decoder d(chunk.body);
    const NodeId type = d.node_id();
    if (type != n0(type_id::OpenSecureChannelRequest)) {
        return ua_fail(status::BadTcpMessageTypeInvalid, "OPN without an OpenSecureChannel request");
    }
    auto request = decode_open_secure_channel_request(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed OpenSecureChannel request: " + d.error());
    const bool renew = request.request_type == 1;
    // An issue is valid only while no channel is open and a renewal only once one is. The channel
    // id is compared for renewals alone, because a client opening a channel does not know its id
    // yet.
    if (renew != channel_open_ || (renew && chunk.channel_id != channel_id_)) {
        return ua_fail(status::BadSecureChannelIdInvalid,
                       renew ? "renewal of an unknown channel" : "the channel is already open");
    }
    return request;
}

UaResult<void> Connection::check_mode(const SecurityPolicy* policy, const std::string& policy_uri,
                                      const OpenSecureChannelRequest& request) const {
    if (policy == nullptr) {
        if (request.security_mode != MessageSecurityMode::none) {
            return ua_fail(status::BadSecurityModeRejected, "policy None takes mode None");
        }
        return {};
    }
    const bool renew = request.request_type == 1;
    // One endpoint must offer policy and mode together. If a policy is offered only with signing,
    // asking for it with encryption fails, even when another policy's endpoint encrypts.
    const bool offered = std::any_of(config_.endpoints.begin(), config_.endpoints.end(), [&](const auto& e) {
        return e.security_policy_uri == policy_uri && e.mode == request.security_mode;
    });
    if (!offered || (renew && request.security_mode != security_.mode)) {
        return ua_fail(status::BadSecurityModeRejected, "security mode not offered with this policy");
    }
    return {};
}

// A new security token with its lifetime and, under a policy, the keys
// both sides derive from the two nonces; the token it renews stays valid
// until the client moves on.
UaResult<OpenSecureChannelResponse> Connection::issue_token(const SecurityPolicy* policy,
                                                            const OpenSecureChannelRequest& request) {
    OpenSecureChannelResponse response;
    response.header = response_header(request.header);
    response.token.channel_id = channel_id_;
    // Ids start at 1 and go up by one with each token. on_message and the cleanup of keys below
    // rely on that to recognize the previous token as the current id minus one.
    response.token.token_id = ++token_id_;
    response.token.created_at = DateTime::now();
    // In milliseconds, from ten seconds to one hour: a request for 0 or 1,000 gets 10,000, and one
    // for 5,000,000 gets 3,600,000.
    response.token.revised_lifetime = std::clamp<std::uint32_t>(request.requested_lifetime, 10'000, 3'600'000);
    // On the first issue this copies the zero time point, so token id 0, the one before the first,
    // counts as expired.
    previous_token_expires_ = token_expires_;
    token_expires_ = token_clock() + std::chrono::milliseconds(response.token.revised_lifetime);
    // A quarter of the lifetime more, as is usual, for a client whose renewal comes late.
    token_grace_ends_ = token_expires_ + std::chrono::milliseconds(response.token.revised_lifetime / 4);
    response.server_nonce.bytes = std::vector<std::uint8_t>{};
    if (policy == nullptr) return response;
    const auto& client_nonce = request.client_nonce.bytes.value_or(std::vector<std::uint8_t>{});
    // A null nonce was turned into an empty one above and is refused here for its length.
    if (client_nonce.size() != policy->nonce_length) {
        return ua_fail(status::BadNonceInvalid, "client nonce of the wrong length");
    }
    auto server_nonce = random_nonce(policy->nonce_length);
    // The same two nonces in swapped roles give two different sets of keys, one for each
    // direction.
    TokenKeys keys{derive_keys(*policy, client_nonce, server_nonce), derive_keys(*policy, server_nonce, client_nonce)};
    SymmetricSecurity& symmetric = security_.symmetric;
    // Keeps the keys of the token being renewed for messages still under way. When token 3 is
    // issued, the keys of 1 go and those of 2 stay.
    std::erase_if(symmetric.tokens, [&](const auto& t) { return t.first + 1 != token_id_; });
    symmetric.tokens[token_id_] = std::move(keys);
    symmetric.policy = policy;
    symmetric.encrypt = request.security_mode == MessageSecurityMode::sign_and_encrypt;
    response.server_nonce.bytes = std::move(server_nonce);
    return response;
}

UaResult<void> Connection::on_message(std::span<const std::uint8_t> frame) {
    if (!channel_open_) return ua_fail(status::BadSecureChannelIdInvalid, "no secure channel is open");
    // Declared out here because under a policy the chunk's body points into its decrypted bytes,
    // which must last until the assembler has taken the chunk.
    std::optional<OpenedChunk> opened;
    SecureChunk chunk;
    if (security_.policy == nullptr) {
        auto decoded = decode_secure_chunk(frame);
        if (!decoded) return std::unexpected(decoded.error());
        chunk = *decoded;
        // Without a policy there are no keys to tell tokens apart, so the id is compared here:
        // while token 5 is current, 5 and 4 pass and 3 does not.
        if (chunk.token_id != token_id_ && chunk.token_id + 1 != token_id_) {
            return ua_fail(status::BadSecureChannelTokenUnknown, "unknown security token");
        }
    } else {
        auto open = open_symmetric(frame, security_.symmetric);
        if (!open) return std::unexpected(open.error());
        opened = std::move(*open);
        chunk = opened->chunk;
    }
    if (chunk.channel_id != channel_id_) return ua_fail(status::BadSecureChannelIdInvalid, "another channel's id");
    const bool current = chunk.token_id == token_id_;
    // Each token is held to its own end, so a renewal does not prolong the token before it.
    if (token_clock() >= (current ? token_expires_ : previous_token_expires_)) {
        return ua_fail(status::BadSecureChannelTokenUnknown,
                       current ? "the security token has expired" : "the renewed security token has expired");
    }
    if (!sequence_.accept(chunk.sequence_number)) {
        return ua_fail(status::BadSequenceNumberInvalid, "chunks out of sequence");
    }
    if (chunk.header.type == MessageType::close) {
        // A close gets no answer. serve finishes its turn, still flushing the outbox, and then
        // leaves its loop.
        closing_ = true;
        return {};
    }
    const bool aborted = chunk.header.chunk == 'A';
    // Until a session is activated here nobody has logged in: what comes
    // before (discovery, CreateSession, ActivateSession) is small, and a
    // connection that sent chunks of the largest message and never its last
    // would hold megabytes for nobody (sixty of them, gigabytes).
    if (!aborted && !sessions_.any_activated() && assembler_->held() + chunk.body.size() > kMessageLimitBeforeLogin) {
        // The limit is 262,144 bytes over all chunks held: with 250,000 held, a further 20,000 is
        // refused before the assembler stores it. Abort chunks are let through.
        return ua_fail(
            status::BadTcpMessageTooLarge,
            fmt::format("a message before any session is activated exceeds {} bytes", kMessageLimitBeforeLogin));
    }
    auto whole = assembler_->add(chunk);
    if (!whole) {
        // An abort gives up its message but not the connection, so the assembler's error for it is
        // not passed on.
        if (aborted) return {};
        return std::unexpected(whole.error());
    }
    // No value yet means that more chunks of this message are to come.
    if (!whole->has_value()) return {};
    dispatch_request(services_, chunk.request_id, **whole);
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
    // The OPN response is sealed with the certificates' keys, as the client cannot derive the
    // token's keys before it has read the server's nonce. All three ways take next_sequence_, so
    // the numbers run on across both kinds of message.
    auto chunks = security_.policy == nullptr ? split_message(params, bytes, next_sequence_)
                  : type == MessageType::open ? seal_asymmetric(params, security_.asymmetric, bytes, next_sequence_)
                                              : seal_symmetric(params, security_.symmetric, bytes, next_sequence_);
    // An answer over the client's limits fails here, before any chunk has been sent. flush depends
    // on that to send a fault under the same request id.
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
            // Skips the type id to reach the response header, whose request handle lets the client
            // match the fault to its request.
            d.node_id();
            const auto header = decode_response_header(d);
            ResponseHeader fault_header;
            fault_header.timestamp = DateTime::now();
            fault_header.request_handle = header.request_handle;
            fault_header.service_result = status::BadResponseTooLarge;
            sent = send(MessageType::message, out.request_id, token_id_,
                        encode_message(type_id::ServiceFault, fault_header));
        }
        if (!sent) {
            // No Error message is tried after a failed send. serve sees the failure and leaves its
            // loop.
            socket_.close();
            return sent;
        }
    }
    return {};
}

// Goes straight to the dispatcher, past Hello, chunks and socket. The channel is marked open
// without any token having been issued.
std::vector<std::uint8_t> Connection::answer(std::span<const std::uint8_t> bytes) {
    channel_open_ = true;
    dispatch_request(services_, 1, bytes);
    std::vector<std::uint8_t> out;
    // Only the first answer is returned and any others are dropped with the outbox. The result is
    // empty when the request was not answered at once.
    if (!outbox_.empty()) out = std::move(outbox_.front().message);
    outbox_.clear();
    return out;
}

}  // namespace kelm::opcua
