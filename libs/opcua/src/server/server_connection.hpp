// One client connection of the server: its secure channel, its sessions and
// their subscriptions. Internal to the server's sources; everything here
// runs on the connection's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "opcua/security.hpp"
#include "opcua/server.hpp"
#include "opcua/socket.hpp"
#include "server/server_messages.hpp"

namespace kelm::opcua {

using Clock = std::chrono::steady_clock;

struct MonitoredItem {
    std::uint32_t id = 0;
    std::uint32_t client_handle = 0;
    ReadValueId item;
    std::int32_t mode = 2;  // 0 disabled, 1 sampling, 2 reporting
    TimestampsToReturn timestamps = TimestampsToReturn::both;
    double sampling_ms = 0;
    std::uint32_t queue_size = 1;
    bool discard_oldest = true;
    std::optional<DataValue> last;
    Clock::time_point next_sample{};
};

struct Subscription {
    std::uint32_t id = 0;
    double interval_ms = 0;
    std::uint32_t lifetime_count = 0;
    std::uint32_t keep_alive_count = 0;
    std::uint32_t max_notifications = 0;
    bool enabled = true;
    std::map<std::uint32_t, MonitoredItem> items;
    // Notifications waiting for a Publish: client handle and value.
    std::deque<std::pair<std::uint32_t, DataValue>> queue;
    std::uint32_t next_sequence = 1;
    Clock::time_point next_publish{};
    std::uint32_t idle_intervals = 0;     // since the last message, for keep-alives
    std::uint32_t starved_intervals = 0;  // without a Publish to answer, for the lifetime
    bool first_message = true;
    // Sent messages not yet acknowledged, for Republish: sequence number to encoded NotificationMessage.
    std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
};

struct PendingPublish {
    std::uint32_t request_id = 0;
    std::uint32_t request_handle = 0;
    Clock::time_point expires{};
    std::vector<StatusCode> ack_results;
};

struct ContinuationPoint {
    std::vector<server_msg::ReferenceDescription> rest;
    std::uint32_t max = 0;
};

struct Session {
    NodeId session_id;
    NodeId token;
    std::string name;
    bool activated = false;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> client_certificate;
    double timeout_ms = 60000;
    Clock::time_point last_used{};
    std::map<std::uint32_t, Subscription> subscriptions;
    std::deque<PendingPublish> publishes;
    std::uint32_t monitored_items = 0;
    std::map<std::vector<std::uint8_t>, ContinuationPoint> continuation_points;
};

class Connection {
public:
    Connection(Server& server, TcpSocket socket, std::uint32_t channel_id);
    ~Connection();

    // Reads and answers until the peer leaves, the channel breaks or the server stops.
    void serve();
    // Answers one decoded service message as a channel without a session
    // would; the answer's encoded message.
    std::vector<std::uint8_t> answer(std::span<const std::uint8_t> message);

private:
    struct Outgoing {
        std::uint32_t request_id;
        std::vector<std::uint8_t> message;
    };

    UaResult<void> receive_one();
    UaResult<void> on_hello(std::span<const std::uint8_t> body);
    UaResult<void> on_open(std::span<const std::uint8_t> frame);
    UaResult<void> on_message(std::span<const std::uint8_t> frame);
    UaResult<void> send(MessageType type, std::uint32_t request_id, std::uint32_t token_id,
                        std::span<const std::uint8_t> message);
    UaResult<void> flush();
    void fail(const UaError& error);

    // Dispatches one service request; answers go to `outbox_`.
    void handle(std::uint32_t request_id, std::span<const std::uint8_t> message);
    std::vector<std::uint8_t> fault(const RequestHeader& header, StatusCode code);
    ResponseHeader response_header(const RequestHeader& request, StatusCode result = status::Good);
    Session* session_for(const RequestHeader& header, StatusCode& error, bool need_active = true);
    void close_session(const NodeId& token);
    void publish_session_count();

    std::vector<EndpointDescription> endpoints() const;
    ApplicationDescription application() const;

    std::vector<std::uint8_t> get_endpoints(Decoder& d);
    std::vector<std::uint8_t> find_servers(Decoder& d);
    std::vector<std::uint8_t> create_session(Decoder& d);
    std::vector<std::uint8_t> activate_session(Decoder& d);
    std::vector<std::uint8_t> close_session(Decoder& d);
    std::vector<std::uint8_t> browse(Decoder& d);
    std::vector<std::uint8_t> browse_next(Decoder& d);
    std::vector<std::uint8_t> translate(Decoder& d);
    std::vector<std::uint8_t> read(Decoder& d);
    std::vector<std::uint8_t> write(Decoder& d);
    std::vector<std::uint8_t> create_subscription(Decoder& d);
    std::vector<std::uint8_t> modify_subscription(Decoder& d);
    std::vector<std::uint8_t> set_publishing_mode(Decoder& d);
    std::vector<std::uint8_t> delete_subscriptions(Decoder& d);
    std::vector<std::uint8_t> create_monitored_items(Decoder& d);
    std::vector<std::uint8_t> modify_monitored_items(Decoder& d);
    std::vector<std::uint8_t> set_monitoring_mode(Decoder& d);
    std::vector<std::uint8_t> delete_monitored_items(Decoder& d);
    std::vector<std::uint8_t> republish(Decoder& d);
    // Publish is answered later, from `tick`.
    std::optional<std::vector<std::uint8_t>> publish(std::uint32_t request_id, Decoder& d);

    // Samples the monitored items and answers due Publish requests.
    void tick();
    bool publish_one(Session& session, Subscription& subscription, bool keep_alive);

    DataValue read_attribute(const Node& node, std::uint32_t attribute, TimestampsToReturn timestamps) const;
    DataValue read_item(const ReadValueId& item, TimestampsToReturn timestamps) const;
    server_msg::BrowseResult browse_node(Session& session, const server_msg::BrowseDescription& description,
                                         std::uint32_t max);
    server_msg::BrowseResult page(Session& session, std::vector<server_msg::ReferenceDescription> all,
                                  std::uint32_t max);

    Server& server_;
    const ServerConfig& config_;
    AddressSpace& space_;
    TcpSocket socket_;
    TransportLimits limits_;
    bool hello_done_ = false;
    std::uint32_t channel_id_;
    std::uint32_t token_id_ = 0;
    std::uint32_t next_sequence_ = 1;
    bool channel_open_ = false;
    const SecurityPolicy* policy_ = nullptr;
    MessageSecurityMode mode_ = MessageSecurityMode::none;
    AsymmetricSecurity asymmetric_;
    SymmetricSecurity symmetric_;
    std::optional<ChunkAssembler> assembler_;
    SequenceCheck sequence_;
    // Each token serves until its revised lifetime ends: the current one and,
    // until the client uses the new one, the one it renewed.
    Clock::time_point token_expires_{};
    Clock::time_point previous_token_expires_{};
    Clock::time_point token_clock() const;
    std::map<std::string, Session> sessions_;  // by authentication token text
    std::deque<Outgoing> outbox_;
    bool closing_ = false;
};

}  // namespace kelm::opcua
