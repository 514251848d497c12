// An OPC UA client session: GetEndpoints over a channel without security
// picks the endpoint, the server certificate is checked against the trust
// list for a secured policy, a secure channel of the wanted policy and mode
// is opened, CreateSession and ActivateSession open the session (anonymous,
// or a user name whose password is encrypted for the server's certificate
// when its token policy asks for it, and in clear only over an encrypting
// channel unless allowed), Read reads values, subscriptions
// deliver data changes, and CloseSession ends it.
//
// Once open, the session has its event loop: a thread that receives every
// answer, keeps Publish requests outstanding while subscriptions exist,
// renews the channel's security token and, when the secure channel breaks,
// opens a new one of the same policy and mode (the server certificate checked
// again) and reactivates the same session, at most `reconnect_limit` times in
// a row before it ends. Service calls may come from any thread; each waits at
// most until its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "opcua/channel.hpp"
#include "opcua/pki.hpp"
#include "opcua/subscription_services.hpp"

namespace kelm::opcua {

struct UserCredentials {
    std::string user;
    std::string password;
};

struct ClientSettings {
    std::string endpoint_url;
    std::string application_name = "KelmLoom";
    std::string application_uri = "urn:kelm-loom";
    std::string security_policy_uri = kSecurityPolicyNone;
    MessageSecurityMode security_mode = MessageSecurityMode::none;
    std::optional<UserCredentials> credentials;
    // Sent as every request's time-out hint.
    std::chrono::milliseconds request_timeout{5000};
    double session_timeout_ms = 60000;
    ChannelOptions channel;
    // Our instance certificate and the trust list; needed by a secured policy
    // and by a user name token the server wants encrypted.
    std::shared_ptr<const CertificateStore> pki;
    // Refuses no server certificate; what the checks found is only warned.
    bool trust_all_server_certs = false;
    // Sends a password in clear where the server's token policy asks for it
    // and the channel does not encrypt it; refused otherwise.
    bool allow_clear_password = false;
    std::function<void(const std::string&)> warn;
    // Reactivations tried after the channel breaks before the loop ends.
    int reconnect_limit = 3;
    // The pause before each reactivation attempt.
    std::chrono::milliseconds reconnect_delay{1000};
};

// The outcome of the first step of a connect: the endpoint matching the
// settings, and the channel without security it was found over.
struct LocatedEndpoint {
    EndpointDescription endpoint;
    std::unique_ptr<SecureChannel> discovery;
};

// What the event loop tells its owner, shared with it. `expected_items` is
// the owner's: the monitored items its subscriptions should hold; after a
// reactivation that finds fewer, the loop sets `items_not_restored`.
struct SessionHealth {
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> expected_items{0};
    std::atomic<bool> items_not_restored{false};
};

// Called on the event loop's thread once per Publish answer of its
// subscription: data, status changes and keep-alives alike.
using NotificationHandler = std::function<void(const NotificationMessage&)>;

struct SubscriptionInfo {
    double revised_publishing_interval = 0;
    std::uint32_t revised_max_keep_alive_count = 0;
};

class Client {
public:
    // `locate` then `open`.
    static UaResult<std::unique_ptr<Client>> connect(const ClientSettings& settings, Deadline deadline);
    // Connects without security and finds the endpoint of the wanted policy and mode.
    static UaResult<LocatedEndpoint> locate(const ClientSettings& settings, Deadline deadline);
    // Checks the server certificate, opens the secure channel (reusing the
    // discovery channel for policy None) and the session.
    static UaResult<std::unique_ptr<Client>> open(const ClientSettings& settings, LocatedEndpoint located,
                                                  Deadline deadline);
    // The current channel: the event loop replaces it on a reactivation.
    const SecureChannel& channel() const { return *channel_; }
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One Read of the Value attribute with timestamps Both and max age 0:
    // a DataValue per item in request order; a server that answers fewer
    // leaves the last items without one.
    UaResult<std::vector<DataValue>> read(std::span<const ReadValueId> items, Deadline deadline);

    // CreateSubscription; the handler is registered under the new id.
    UaResult<CreateSubscriptionResponse> create_subscription(const CreateSubscriptionRequest& request,
                                                             NotificationHandler handler, Deadline deadline);
    // A call whose service result is Bad fails with it; per-item results are the caller's.
    UaResult<CreateMonitoredItemsResponse> create_monitored_items(CreateMonitoredItemsRequest request,
                                                                  Deadline deadline);
    UaResult<void> delete_subscription(std::uint32_t subscription_id, Deadline deadline);
    // The revised values of a subscription of this session, if it knows it.
    std::optional<SubscriptionInfo> subscription_info(std::uint32_t subscription_id) const;
    // The server's count of a subscription's monitored items (GetMonitoredItems);
    // a subscription the server no longer knows counts 0.
    UaResult<std::size_t> monitored_item_count(std::uint32_t subscription_id, Deadline deadline);

    // Stops the event loop, then CloseSession and CloseSecureChannel, each
    // waiting at most until the deadline.
    void close(Deadline deadline);
    // False once closed or once the event loop gave up reconnecting.
    bool is_open() const;
    const std::shared_ptr<SessionHealth>& health() const { return health_; }
    // Why the event loop ended, once it has.
    std::optional<UaError> final_status() const;

private:
    struct Pending;
    struct Subscription {
        SubscriptionInfo info;
        NotificationHandler handler;
        // The last data message handed on; 0 before the first.
        std::uint32_t last_sequence = 0;
    };

    Client(ClientSettings settings, std::unique_ptr<SecureChannel> channel);
    // A channel of the settings' policy and mode to the endpoint, its
    // certificate checked against the trust list first for a secured policy.
    static UaResult<std::unique_ptr<SecureChannel>> open_channel(const ClientSettings& settings,
                                                                 const EndpointDescription& endpoint,
                                                                 Deadline deadline);
    RequestHeader header(std::uint32_t timeout_hint_ms);
    template <class Request>
    UaResult<ServiceResponse> call(std::uint32_t request_type, const Request& request, std::uint32_t response_type,
                                   Deadline deadline);
    // Through the running event loop.
    template <class Request>
    UaResult<ServiceResponse> request(std::uint32_t request_type, Request request, std::uint32_t response_type,
                                      Deadline deadline);
    // ActivateSession on `channel`: with a secured policy signed over the
    // server certificate and its latest nonce, with the user name token
    // encrypted where its policy asks; the answer's nonce becomes the latest.
    UaResult<void> activate(SecureChannel& channel, Deadline deadline);
    UaResult<std::size_t> count_items(SecureChannel* direct, std::uint32_t subscription_id, Deadline deadline);

    void run_loop();
    void send_publishes();
    // A Read of the server's state when nothing else went out for a third of
    // the session time-out: a server ends a session that sends no request
    // within it, and Publish requests held by the server do not count.
    // A state Read once the session has been quiet a while; the error of a
    // channel whose last such Read went unanswered past the request time-out.
    std::optional<UaError> keep_session_alive();
    // A fault saying the server no longer knows the session: the loop ends.
    void end_if_session_lost(StatusCode status);
    void dispatch(std::uint32_t request_id, ServiceResponse response);
    void on_publish(const ServiceResponse& response);
    // Republish of one message the server still keeps; none when it does not
    // answer with it.
    std::optional<NotificationMessage> republish(std::uint32_t subscription_id, std::uint32_t sequence);
    void fail_pending(const UaError& error);
    bool reactivate(const UaError& cause);
    bool sleep_unless_stopped(std::chrono::milliseconds pause);

    ClientSettings settings_;
    EndpointDescription endpoint_;
    // Set for a secured policy, and for a user name token sent encrypted.
    const SecurityPolicy* policy_ = nullptr;
    const SecurityPolicy* token_crypto_ = nullptr;
    std::string token_policy_id_;
    // What the client signature and an encrypted password are made for.
    crypto::Bytes server_certificate_;
    // The nonce of the server's latest CreateSession or ActivateSession answer;
    // only the opening thread and then the event loop touch it.
    crypto::Bytes server_nonce_;
    NodeId authentication_token_;
    std::atomic<bool> session_open_{false};
    std::shared_ptr<SessionHealth> health_ = std::make_shared<SessionHealth>();

    // Guards the channel pointer and everything sent or received on it.
    mutable std::mutex io_;
    std::unique_ptr<SecureChannel> channel_;
    std::chrono::steady_clock::time_point last_request_at_{};
    // A third of the time-out the server granted, at least 100 ms.
    std::chrono::milliseconds keep_alive_every_{20000};

    // Guards what follows.
    mutable std::mutex state_;
    std::condition_variable wake_;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::map<std::uint32_t, Subscription> subscriptions_;
    std::vector<SubscriptionAcknowledgement> acknowledgements_;
    std::map<std::uint32_t, bool> publishes_;  // request ids of Publish requests in flight
    // The state Reads in flight by request id, with when each was sent: at
    // most one, so that a server leaving them unanswered grows nothing.
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> keep_alive_reads_;
    bool session_lost_ = false;
    std::size_t publish_target_ = 3;
    // After a refused Publish, the next ones wait a little instead of
    // bouncing off the server as fast as it answers.
    std::chrono::steady_clock::time_point publish_hold_until_{};
    std::optional<UaError> final_status_;
    bool stopping_ = false;
    bool loop_ended_ = false;
    std::thread loop_;
};

}  // namespace kelm::opcua
