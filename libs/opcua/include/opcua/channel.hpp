// The client side of one UA-TCP connection with a secure channel: Hello and
// Acknowledge, OpenSecureChannel (renewed before its token expires), service
// calls one at a time or several in flight, CloseSecureChannel. With a security policy other
// than None the OpenSecureChannel chunks are signed with our instance key and
// encrypted for the server's certificate, and every other chunk is signed
// (and with SignAndEncrypt encrypted) with keys derived from both nonces.
//
// A peer that breaks the negotiated limits or the framing gets an Error
// message with the matching Bad status and the connection is closed; every
// later call fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/security.hpp"
#include "opcua/services.hpp"
#include "opcua/socket.hpp"
#include "opcua/tcp.hpp"

namespace kelm::opcua {

struct ChannelOptions {
    TransportLimits limits;
    // Requested lifetime of the channel's security token.
    std::uint32_t requested_lifetime_ms = 3'600'000;
    std::string security_policy_uri = kSecurityPolicyNone;
    MessageSecurityMode security_mode = MessageSecurityMode::none;
    // Secured policies: our instance certificate and key, and the server's
    // certificate (already checked against the trust list).
    crypto::Bytes own_certificate;
    crypto::RsaKey own_key;
    crypto::Bytes server_certificate;
};

// A decoded answer: the type id of its structure and a decoder placed after it.
struct ServiceResponse {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> message;
    std::size_t body_offset = 0;
    Decoder body() const { return Decoder(std::span<const std::uint8_t>(message).subspan(body_offset)); }
};

class SecureChannel {
public:
    static UaResult<std::unique_ptr<SecureChannel>> open(const std::string& endpoint_url, const ChannelOptions& options,
                                                         Deadline deadline);
    ~SecureChannel();
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // Sends a request (type id and encoded structure) and waits for its
    // answer until the deadline. A ServiceFault becomes its service result.
    UaResult<ServiceResponse> call(std::uint32_t request_type, std::span<const std::uint8_t> request_body,
                                   Deadline deadline);
    // The halves of `call` for a caller that keeps several requests in
    // flight: send_request gives the request id, receive_response the next
    // answer to any request with its id. Neither renews the token.
    UaResult<std::uint32_t> send_request(std::uint32_t request_type, std::span<const std::uint8_t> request_body,
                                         Deadline deadline);
    UaResult<std::pair<std::uint32_t, ServiceResponse>> receive_response(Deadline deadline);
    bool wait_readable(Deadline deadline) { return !strays_.empty() || socket_.wait_readable(deadline); }
    bool renew_due() const { return std::chrono::steady_clock::now() >= renew_at_; }
    // Renews the security token; answers to other requests that arrive
    // meanwhile are kept for receive_response.
    UaResult<void> renew(Deadline deadline) { return open_channel(true, deadline); }
    // Sends CloseSecureChannel (which has no answer) and closes the socket.
    void close(Deadline deadline);

    bool is_open() const { return socket_.is_open(); }
    int native_handle() const { return socket_.native_handle(); }
    const TransportLimits& limits() const { return limits_; }
    std::uint32_t channel_id() const { return channel_id_; }
    std::uint32_t next_request_handle() { return ++request_handle_; }
    std::uint32_t token_id() const { return token_id_; }
    // Security tokens opened so far, the first one included.
    std::uint32_t tokens_opened() const { return tokens_opened_.load(); }
    std::chrono::milliseconds revised_lifetime() const { return revised_lifetime_.load(); }

private:
    SecureChannel(TcpSocket socket, ChannelOptions options, TransportLimits limits);
    UaResult<void> set_up_security();
    UaResult<void> open_channel(bool renew, Deadline deadline);
    UaResult<void> send_message(MessageType type, std::uint32_t request_id, std::span<const std::uint8_t> message,
                                Deadline deadline);
    // Request id 0 takes the answer to any request and names it in `answered`.
    UaResult<std::vector<std::uint8_t>> receive_message(std::uint32_t request_id, MessageType expected,
                                                        Deadline deadline, std::uint32_t* answered = nullptr);
    UaResult<ServiceResponse> interpret(std::vector<std::uint8_t> answer, Deadline deadline);
    // Tells the peer why (for faults the peer caused) and closes.
    std::unexpected<UaError> drop(UaError error, bool tell_peer, Deadline deadline);

    TcpSocket socket_;
    ChannelOptions options_;
    TransportLimits limits_;
    ChunkAssembler assembler_;
    SequenceCheck sequence_;
    std::uint32_t channel_id_ = 0;
    std::uint32_t token_id_ = 0;
    std::uint32_t next_sequence_ = 1;
    std::uint32_t next_request_id_ = 1;
    std::uint32_t request_handle_ = 0;
    std::chrono::steady_clock::time_point renew_at_{};
    // Read by the session's owner while its event loop renews the token.
    std::atomic<std::uint32_t> tokens_opened_{0};
    std::atomic<std::chrono::milliseconds> revised_lifetime_{std::chrono::milliseconds{0}};
    // Set for a secured policy.
    const SecurityPolicy* policy_ = nullptr;
    AsymmetricSecurity asymmetric_;
    SymmetricSecurity symmetric_;
    // The requests sent and not answered yet: an answer to any other is the
    // peer's fault, so the strays below hold at most one answer per request.
    std::unordered_set<std::uint32_t> outstanding_;
    // Whole answers to other requests that arrived while one was awaited.
    std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> strays_;
};

}  // namespace kelm::opcua
