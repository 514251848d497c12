// One client connection of the server: Hello, its secure channel, message
// chunks in and out, and the periodic tick. The services it hands requests
// to are in their own files, by service set. Internal to the server's
// sources; everything here runs on the connection's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/security.hpp"
#include "opcua/server.hpp"
#include "opcua/socket.hpp"
#include "server/server_service_context.hpp"

namespace kelm::opcua {

// Tells the peer why in an Error message and closes the connection.
void refuse(TcpSocket& socket, const UaError& error);

class Connection {
public:
    Connection(Server& server, TcpSocket socket, std::uint32_t channel_id);

    // Reads and answers until the peer leaves, the channel breaks or the server stops.
    void serve();
    // Answers one decoded service message as a channel without a session
    // would; the answer's encoded message.
    std::vector<std::uint8_t> answer(std::span<const std::uint8_t> message);

private:
    UaResult<void> receive_one();
    UaResult<void> on_hello(std::span<const std::uint8_t> body);
    UaResult<void> on_open(std::span<const std::uint8_t> frame);
    UaResult<void> on_message(std::span<const std::uint8_t> frame);
    UaResult<void> send(MessageType type, std::uint32_t request_id, std::uint32_t token_id,
                        std::span<const std::uint8_t> message);
    UaResult<void> flush();
    void fail(const UaError& error);

    // The steps of OpenSecureChannel, issue and renewal alike.
    UaResult<const SecurityPolicy*> offered_policy(const std::string& policy_uri) const;
    UaResult<void> trust_client(const SecurityPolicy& policy, const ByteString& sender);
    UaResult<OpenedChunk> open_chunk(std::span<const std::uint8_t> frame, const SecurityPolicy* policy,
                                     const ByteString& sender);
    UaResult<OpenSecureChannelRequest> open_request(const SecureChunk& chunk);
    UaResult<void> check_mode(const SecurityPolicy* policy, const std::string& policy_uri,
                              const OpenSecureChannelRequest& request) const;
    UaResult<OpenSecureChannelResponse> issue_token(const SecurityPolicy* policy,
                                                    const OpenSecureChannelRequest& request);

    Clock::time_point token_clock() const;

    Server& server_;
    const ServerConfig& config_;
    TcpSocket socket_;
    TransportLimits limits_;
    bool hello_done_ = false;
    std::uint32_t channel_id_;
    std::uint32_t token_id_ = 0;
    std::uint32_t next_sequence_ = 1;
    bool channel_open_ = false;
    ChannelSecurity security_;
    std::optional<ChunkAssembler> assembler_;
    SequenceCheck sequence_;
    // Each token serves until its revised lifetime ends: the current one and,
    // until the client uses the new one, the one it renewed.
    Clock::time_point token_expires_{};
    Clock::time_point previous_token_expires_{};
    // A channel left silent past its token's end, grace for a late renewal included, is closed.
    Clock::time_point token_grace_ends_{};
    // By when the Hello must come and, once it came, the OpenSecureChannel.
    Clock::time_point handshake_by_{};
    // Until when an open channel may go without an activated session: a
    // client that never logs in must not hold a place of the server's
    // connections for the channel's whole life.
    Clock::time_point login_by_{};
    // The peer's address, as refused logins are counted by.
    std::string peer_;
    std::uint32_t refusals_told_ = 0;
    Outbox outbox_;
    SessionTable sessions_;
    ServiceContext services_;
    bool closing_ = false;
};

}  // namespace kelm::opcua
