/*
 * Runs the client's end of an OPC UA secure channel over one TCP connection. open connects,
 * exchanges Hello and Acknowledge, prepares the keys if a policy is set and obtains the first
 * token. After that call sends one request and waits for its answer, while send_request and
 * receive_response do the halves apart, so several requests can be in flight. Incoming messages
 * all pass through receive_message, which uses outstanding_ to know which answers are awaited and
 * strays_ to keep those that come while another is waited for. Failures that leave the stream in
 * doubt go through drop, which closes the socket. No lock guards this shared state, so calls on
 * one channel must not overlap.
 */
#include "opcua/channel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {

namespace {

// The least time between two renewals of a token, whatever lifetime the
// server gave it.
constexpr std::chrono::milliseconds kMinRenewal{1000};

}  // namespace

// The negotiated limits_ bound what is sent, whereas the assembler of incoming messages gets the
// maximum message size and chunk count of our own options.
SecureChannel::SecureChannel(TcpSocket socket, ChannelOptions options, TransportLimits limits)
    : socket_(std::move(socket)),
      options_(options),
      limits_(limits),
      assembler_(TransportLimits{limits.receive_buffer_size, limits.send_buffer_size, options.limits.max_message_size,
                                 options.limits.max_chunk_count}) {}

SecureChannel::~SecureChannel() = default;

// Ends the channel and hands the error back in a form that any of the UaResult methods can return
// directly. tell_peer is false where the server has itself refused or the connection has failed,
// as an error message would then serve nothing.
std::unexpected<UaError> SecureChannel::drop(UaError error, bool tell_peer, Deadline deadline) {
    if (tell_peer && socket_.is_open()) {
        const auto bytes = encode_error(ErrorMessage{error.status, error.message});
        // At most a second goes into telling the peer, or one that has stopped reading could hold
        // the caller until a far deadline. The result of the send is ignored, since the socket is
        // closed next in any case.
        const auto soon = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        (void)socket_.send_all(bytes, soon);
    }
    socket_.close();
    return std::unexpected<UaError>(std::move(error));
}

UaResult<std::unique_ptr<SecureChannel>> SecureChannel::open(const std::string& endpoint_url,
                                                             const ChannelOptions& options, Deadline deadline) {
    auto address = parse_endpoint_url(endpoint_url);
    if (!address) return std::unexpected(address.error());
    auto socket = TcpSocket::connect(*address, deadline);
    if (!socket) return std::unexpected(socket.error());

    if (auto sent = socket->send_all(encode_hello(Hello{kProtocolVersion, options.limits, endpoint_url}), deadline);
        !sent) {
        return std::unexpected(sent.error());
    }
    // The header has a fixed size and tells the length of the rest, so it has to be read and
    // checked before the body.
    std::array<std::uint8_t, kHeaderSize> head{};
    if (auto got = socket->receive_exact(head, deadline); !got) return std::unexpected(got.error());
    // Nothing is negotiated yet, so the size is held against the receive buffer we offered in the
    // Hello.
    auto header = read_chunk_header(head, options.limits.receive_buffer_size);
    if (!header) {
        (void)socket->send_all(encode_error(ErrorMessage{header.error().status, header.error().message}), deadline);
        return std::unexpected(header.error());
    }
    // The size counts the header too, so this relies on it being at least kHeaderSize; a smaller
    // one would wrap round to a huge length.
    std::vector<std::uint8_t> body(header->size - kHeaderSize);
    if (auto got = socket->receive_exact(body, deadline); !got) return std::unexpected(got.error());
    // A server may answer the Hello with an error message, whose own status and reason are then
    // passed on.
    if (header->type == MessageType::error) {
        auto error = decode_error(body);
        if (!error) return std::unexpected(error.error());
        return ua_fail(error->error, fmt::format("server refused the connection: {}", error->reason));
    }
    if (header->type != MessageType::acknowledge) {
        return ua_fail(status::BadTcpMessageTypeInvalid, "server did not acknowledge the Hello");
    }
    auto ack = decode_acknowledge(body);
    if (!ack) return std::unexpected(ack.error());
    std::unique_ptr<SecureChannel> channel(
        new SecureChannel(std::move(*socket), options, negotiate(options.limits, *ack)));
    // This must come before open_channel, since the very first OpenSecureChannel message is
    // already sealed with the keys set here. Without security policy_ is left unset, and the other
    // methods take a null policy_ to mean plain chunks.
    if (options.security_policy_uri != kSecurityPolicyNone) {
        if (auto secured = channel->set_up_security(); !secured) return std::unexpected(secured.error());
    }
    if (auto opened = channel->open_channel(false, deadline); !opened) return std::unexpected(opened.error());
    return channel;
}

UaResult<void> SecureChannel::set_up_security() {
    policy_ = find_security_policy(options_.security_policy_uri);
    if (policy_ == nullptr) {
        return ua_fail(status::BadSecurityPolicyRejected,
                       fmt::format("security policy {} is not supported", options_.security_policy_uri));
    }
    if (options_.security_mode != MessageSecurityMode::sign &&
        options_.security_mode != MessageSecurityMode::sign_and_encrypt) {
        return ua_fail(status::BadSecurityModeRejected, "a secured policy needs mode Sign or SignAndEncrypt");
    }
    auto server_key = crypto::RsaKey::from_certificate(options_.server_certificate);
    if (!server_key) return ua_fail(status::BadCertificateInvalid, "server certificate: " + server_key.error());
    // Both keys must fit the policy's range, ours as well as the server's. The address of the key
    // tells which of them the message names, and the server's key may be moved away only after
    // this loop.
    for (const auto* key : {&options_.own_key, &*server_key}) {
        if (key->bits() < policy_->min_key_bits || key->bits() > policy_->max_key_bits) {
            return ua_fail(status::BadCertificatePolicyCheckFailed,
                           fmt::format("{} key of {} bits is outside the policy's {} to {} bits",
                                       key == &options_.own_key ? "our" : "the server's", key->bits(),
                                       policy_->min_key_bits, policy_->max_key_bits));
        }
    }
    asymmetric_.policy = policy_;
    asymmetric_.own_certificate = options_.own_certificate;
    asymmetric_.own_key = options_.own_key;
    asymmetric_.peer_certificate = options_.server_certificate;
    asymmetric_.peer_key = std::move(*server_key);
    symmetric_.policy = policy_;
    // In mode Sign this is false, and the messages are signed but stay readable.
    symmetric_.encrypt = options_.security_mode == MessageSecurityMode::sign_and_encrypt;
    return {};
}

// Obtains a token, the first one or, with renew set, the next one on the same channel. It sends
// the request and waits for its answer; answers to other requests that arrive meanwhile are put
// aside by receive_message and are not lost.
UaResult<void> SecureChannel::open_channel(bool renew, Deadline deadline) {
    OpenSecureChannelRequest request;
    request.header.timestamp = DateTime::now();
    request.header.request_handle = next_request_handle();
    request.request_type = renew ? 1 : 0;
    request.security_mode = policy_ ? options_.security_mode : MessageSecurityMode::none;
    // Without a policy the nonce goes out as an empty byte string, not as a null one.
    request.client_nonce.bytes = std::vector<std::uint8_t>{};
    if (policy_ != nullptr) {
        auto nonce = crypto::random_bytes(policy_->nonce_length);
        if (!nonce) return ua_fail(status::BadInternalError, nonce.error());
        request.client_nonce.bytes = std::move(*nonce);
    }
    request.requested_lifetime = options_.requested_lifetime_ms;
    const std::uint32_t request_id = next_request_id_++;
    const auto message = encode_message(type_id::OpenSecureChannelRequest, request);
    if (auto sent = send_message(MessageType::open, request_id, message, deadline); !sent) return sent;
    auto answer = receive_message(request_id, MessageType::open, deadline);
    if (!answer) return std::unexpected(answer.error());
    Decoder d(*answer);
    const NodeId type = d.node_id();
    // A fault replaces the whole response, so only its header can be read. Decoding it as the
    // normal answer would take the wrong fields.
    if (type == NodeId{0, type_id::ServiceFault}) {
        const auto header = decode_response_header(d);
        return drop(UaError{header.service_result, "server refused to open the secure channel"}, false, deadline);
    }
    if (type != NodeId{0, type_id::OpenSecureChannelResponse}) {
        return drop(UaError{status::BadUnknownResponse, "unexpected answer to OpenSecureChannel"}, true, deadline);
    }
    const auto response = decode_open_secure_channel_response(d);
    // This has to precede any use of the response, as fields read after a failure are merely zero
    // or empty.
    if (!d.ok()) return drop(UaError{d.status(), "malformed OpenSecureChannel answer: " + d.error()}, true, deadline);
    if (response.header.service_result.is_bad()) {
        return drop(UaError{response.header.service_result, "server refused to open the secure channel"}, false,
                    deadline);
    }
    if (policy_ != nullptr) {
        const auto& server_nonce = response.server_nonce.bytes;
        // Both nonces feed the keys, so a missing or wrongly sized one is refused before anything
        // is derived from it.
        if (!server_nonce || server_nonce->size() != policy_->nonce_length) {
            return drop(UaError{status::BadNonceInvalid,
                                fmt::format("server nonce of {} bytes, the policy needs {}",
                                            server_nonce ? server_nonce->size() : 0, policy_->nonce_length)},
                        true, deadline);
        }
        const auto& client_nonce = *request.client_nonce.bytes;
        // The same two nonces give two sets of keys with their roles swapped, one set for each
        // direction.
        TokenKeys keys{derive_keys(*policy_, *server_nonce, client_nonce),
                       derive_keys(*policy_, client_nonce, *server_nonce)};
        // Answers to requests sent under the previous token may still come under it.
        std::erase_if(symmetric_.tokens, [&](const auto& t) { return t.first != token_id_; });
        // token_id_ still names the previous token here, so at most that one and the new one
        // remain. If 7 and 8 are held, 8 is current and 9 arrives, 7 goes while 8 and 9 stay.
        // Setting token_id_ earlier would throw away the keys that late answers need.
        symmetric_.tokens[response.token.token_id] = std::move(keys);
    }
    channel_id_ = response.token.channel_id;
    token_id_ = response.token.token_id;
    ++tokens_opened_;
    // Renew at three quarters of the lifetime, as the token stays valid a
    // little beyond it; a second at least, or a server that revises the
    // lifetime to nothing would have a renewal sent before every request.
    const auto lifetime = std::chrono::milliseconds(response.token.revised_lifetime);
    revised_lifetime_ = lifetime;
    // A lifetime of 3600000 ms is renewed after 2700000 ms; one of 1000 ms would give 750 ms and
    // is raised to 1000.
    renew_at_ = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(lifetime * 3 / 4, kMinRenewal);
    return {};
}

UaResult<void> SecureChannel::send_message(MessageType type, std::uint32_t request_id,
                                           std::span<const std::uint8_t> message, Deadline deadline) {
    if (!socket_.is_open()) return ua_fail(status::BadSecureChannelClosed, "secure channel is closed");
    ChunkingParams params;
    params.type = type;
    params.channel_id = channel_id_;
    params.token_id = token_id_;
    params.request_id = request_id;
    params.send_buffer_size = limits_.send_buffer_size;
    params.max_message_size = limits_.max_message_size;
    params.max_chunk_count = limits_.max_chunk_count;
    // An open message is sealed with the certificates' keys, because the keys of its token do not
    // exist until it is answered; all other types use the symmetric keys. Each branch works with
    // the one next_sequence_ counter, as sequence numbers run on across messages of every type.
    auto chunks = policy_ == nullptr          ? split_message(params, message, next_sequence_)
                  : type == MessageType::open ? seal_asymmetric(params, asymmetric_, message, next_sequence_)
                                              : seal_symmetric(params, symmetric_, message, next_sequence_);
    // Nothing has been sent at this point, so a message that cannot be split or sealed fails alone
    // and the channel stays open.
    if (!chunks) return std::unexpected(chunks.error());
    for (const auto& chunk : *chunks) {
        // Part of the message may already be out, and the server could not tell where a next one
        // starts, so the channel is given up.
        if (auto sent = socket_.send_all(chunk, deadline); !sent) return drop(sent.error(), false, deadline);
    }
    return {};
}

// Returns the next whole message for request_id, or with 0 the next answer to any request, whose
// id is then stored in answered if that is given. It reads chunk by chunk until a message is
// complete.
UaResult<std::vector<std::uint8_t>> SecureChannel::receive_message(std::uint32_t request_id, MessageType expected,
                                                                   Deadline deadline, std::uint32_t* answered) {
    // Answers put aside earlier go first, in order of arrival. Their ids left outstanding_ when
    // they came in.
    if (request_id == 0 && !strays_.empty()) {
        auto stray = std::move(strays_.front());
        strays_.pop_front();
        if (answered != nullptr) *answered = stray.first;
        return std::move(stray.second);
    }
    for (;;) {
        if (!socket_.is_open()) return ua_fail(status::BadSecureChannelClosed, "secure channel is closed");
        std::array<std::uint8_t, kHeaderSize> head{};
        if (auto got = socket_.receive_exact(head, deadline); !got) {
            // A late answer would arrive in the middle of the next exchange.
            return drop(got.error(), false, deadline);
        }
        auto header = read_chunk_header(head, limits_.receive_buffer_size);
        if (!header) return drop(header.error(), true, deadline);
        // The size is within the negotiated receive buffer: only now is room made for it.
        std::vector<std::uint8_t> frame(header->size);
        // The header is put back in front because the chunk readers below take the whole frame.
        std::copy(head.begin(), head.end(), frame.begin());
        if (auto got = socket_.receive_exact(std::span<std::uint8_t>(frame).subspan(kHeaderSize), deadline); !got) {
            return drop(got.error(), false, deadline);
        }
        // An error message is no secure chunk, so it is handled before any attempt to unseal the
        // frame.
        if (header->type == MessageType::error) {
            auto error = decode_error(std::span<const std::uint8_t>(frame).subspan(kHeaderSize));
            socket_.close();
            if (!error) return std::unexpected(error.error());
            return ua_fail(error->error, fmt::format("server closed the connection: {}", error->reason));
        }
        std::optional<OpenedChunk> opened;
        // A placeholder that both branches below replace; the type cannot start without a value or
        // an error.
        UaResult<SecureChunk> chunk = std::unexpected(UaError{});
        if (policy_ == nullptr) {
            chunk = decode_secure_chunk(frame);
        } else {
            auto open = header->type == MessageType::open ? open_asymmetric(frame, asymmetric_)
                                                          : open_symmetric(frame, symmetric_);
            if (open) {
                opened = std::move(*open);
                chunk = opened->chunk;
            } else {
                chunk = std::unexpected(open.error());
            }
        }
        if (!chunk) return drop(chunk.error(), true, deadline);
        // channel_id_ is 0 until the first open is answered, and the server chooses the id, so
        // there is nothing to compare that first answer with.
        if (channel_id_ != 0 && chunk->channel_id != channel_id_) {
            return drop(UaError{status::BadTcpSecureChannelUnknown, "answer names another secure channel"}, true,
                        deadline);
        }
        // Each chunk is checked once and in order of arrival, whichever request it belongs to,
        // since the sequence belongs to the channel and not to a message.
        if (!sequence_.accept(chunk->sequence_number)) {
            return drop(UaError{status::BadSequenceNumberInvalid, "answer chunks out of sequence"}, true, deadline);
        }
        const bool aborted = chunk->header.chunk == 'A';
        auto whole = assembler_.add(*chunk);
        if (!whole) {
            if (aborted) {
                // An abort ends the answer to its own request only. The id is no longer awaited,
                // and the channel goes on.
                outstanding_.erase(chunk->request_id);
                if (chunk->request_id == request_id) return std::unexpected(whole.error());
                continue;
            }
            return drop(whole.error(), true, deadline);
        }
        // No error and no message means that more chunks of this answer are to come.
        if (!whole->has_value()) continue;
        // The erase both tests the id and marks it as answered, so a second answer to the same
        // request is refused. Answers to open messages are left out, as only send_request enters
        // ids in the set.
        if (chunk->header.type == MessageType::message && outstanding_.erase(chunk->request_id) == 0) {
            // Kept, such answers would pile up while a call waits.
            return drop(UaError{status::BadUnknownResponse, "answer to a request that was not sent"}, true, deadline);
        }
        // If a renewal goes out as request 12 while 11 is in flight and 11 is answered first, that
        // answer goes to strays_ for a later receive_response, and the loop reads on for 12.
        if (request_id != 0 && chunk->request_id != request_id) {
            // An answer to a request still in flight beside this one.
            if (chunk->header.type == MessageType::message) strays_.emplace_back(chunk->request_id, std::move(**whole));
            continue;
        }
        if (answered != nullptr) *answered = chunk->request_id;
        if (chunk->header.type != expected) {
            return drop(UaError{status::BadTcpMessageTypeInvalid, "answer of the wrong message type"}, true, deadline);
        }
        return std::move(**whole);
    }
}

// Sends a request without waiting and gives the id by which its answer is known. It does not look
// at renew_due, which call does before sending.
UaResult<std::uint32_t> SecureChannel::send_request(std::uint32_t request_type,
                                                    std::span<const std::uint8_t> request_body, Deadline deadline) {
    if (!socket_.is_open()) return ua_fail(status::BadSecureChannelClosed, "secure channel is closed");
    Encoder e;
    e.node_id(NodeId{0, request_type});
    e.raw(request_body);
    const std::uint32_t request_id = next_request_id_++;
    if (auto sent = send_message(MessageType::message, request_id, e.bytes(), deadline); !sent) {
        return std::unexpected(sent.error());
    }
    // Entered only once the send has succeeded, so a failed request leaves no id that is never
    // answered. It must be there before the next read, or the answer would count as unasked for
    // and end the channel.
    outstanding_.insert(request_id);
    return request_id;
}

UaResult<std::pair<std::uint32_t, ServiceResponse>> SecureChannel::receive_response(Deadline deadline) {
    std::uint32_t answered = 0;
    auto answer = receive_message(0, MessageType::message, deadline, &answered);
    if (!answer) return std::unexpected(answer.error());
    auto response = interpret(std::move(*answer), deadline);
    // interpret reports both a fault and a malformed answer as an error. Only the latter closes
    // the socket, so an open one means that this request failed and the others go on.
    if (!response && !socket_.is_open()) return std::unexpected(response.error());
    // A ServiceFault is the answer of its request, not the channel's end.
    ServiceResponse fault;
    if (!response) {
        fault.type = type_id::ServiceFault;
        Encoder e;
        // The fault is rebuilt as a bare response header without the type id in front, so
        // body_offset keeps its default here, unlike in interpret.
        encode(e, ResponseHeader{.service_result = response.error().status});
        fault.message = e.take();
        return std::pair{answered, std::move(fault)};
    }
    return std::pair{answered, std::move(*response)};
}

UaResult<ServiceResponse> SecureChannel::call(std::uint32_t request_type, std::span<const std::uint8_t> request_body,
                                              Deadline deadline) {
    if (!socket_.is_open()) return ua_fail(status::BadSecureChannelClosed, "secure channel is closed");
    // Renewing before the request goes out means that it is already sent under the new token.
    if (renew_due()) {
        if (auto renewed = open_channel(true, deadline); !renewed) return std::unexpected(renewed.error());
    }
    auto request_id = send_request(request_type, request_body, deadline);
    if (!request_id) return std::unexpected(request_id.error());
    // Answers to earlier requests from send_request that come first are kept in strays_, so both
    // ways of sending can be mixed.
    auto answer = receive_message(*request_id, MessageType::message, deadline);
    if (!answer) return std::unexpected(answer.error());
    return interpret(std::move(*answer), deadline);
}

UaResult<ServiceResponse> SecureChannel::interpret(std::vector<std::uint8_t> answer, Deadline deadline) {
    ServiceResponse response;
    // The message is moved to its final place before the decoder is set on it, since the decoder
    // reads from those bytes.
    response.message = std::move(answer);
    Decoder d(response.message);
    const NodeId type = d.node_id();
    if (!d.ok()) return drop(UaError{d.status(), "malformed answer: " + d.error()}, true, deadline);
    if (type == NodeId{0, type_id::ServiceFault}) {
        const auto header = decode_response_header(d);
        if (!d.ok()) return drop(UaError{d.status(), "malformed ServiceFault: " + d.error()}, true, deadline);
        // A fault is a proper answer, so it is returned as an error without closing the channel;
        // receive_response depends on that.
        return ua_fail(header.service_result, status_name(header.service_result));
    }
    const auto* number = std::get_if<std::uint32_t>(&type.identifier);
    if (type.namespace_index != 0 || number == nullptr) {
        return drop(UaError{status::BadUnknownResponse, "answer of an unknown type"}, true, deadline);
    }
    response.type = *number;
    // The body starts right behind the type id, whose length varies with its encoding: after an id
    // in the four-byte form the offset is 4.
    response.body_offset = d.position();
    return response;
}

// Says goodbye without waiting for an answer. The result of the send is ignored, as the socket is
// closed either way, and on a closed channel the call does nothing.
void SecureChannel::close(Deadline deadline) {
    if (!socket_.is_open()) return;
    Encoder e;
    e.node_id(NodeId{0, type_id::CloseSecureChannelRequest});
    RequestHeader header;
    header.timestamp = DateTime::now();
    header.request_handle = next_request_handle();
    encode(e, header);
    (void)send_message(MessageType::close, next_request_id_++, e.bytes(), deadline);
    socket_.close();
}

}  // namespace kelm::opcua
