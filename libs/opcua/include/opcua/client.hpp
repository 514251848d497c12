// An OPC UA client session: GetEndpoints over a channel without security
// picks the endpoint, the server certificate is checked against the trust
// list for a secured policy, a secure channel of the wanted policy and mode
// is opened, CreateSession and ActivateSession open the session (anonymous,
// or a user name whose password is encrypted for the server's certificate
// when its token policy asks for it), Read reads values and CloseSession
// ends it. One call at a time; every wait ends at a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/channel.hpp"
#include "opcua/pki.hpp"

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
    std::function<void(const std::string&)> warn;
};

// The outcome of the first step of a connect: the endpoint matching the
// settings, and the channel without security it was found over.
struct LocatedEndpoint {
    EndpointDescription endpoint;
    std::unique_ptr<SecureChannel> discovery;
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
    const SecureChannel& channel() const { return *channel_; }
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One Read of the Value attribute with timestamps Both and max age 0:
    // a DataValue per item in request order.
    UaResult<std::vector<DataValue>> read(std::span<const ReadValueId> items, Deadline deadline);
    // CloseSession, then CloseSecureChannel; each waits at most until the deadline.
    void close(Deadline deadline);
    bool is_open() const { return channel_ && channel_->is_open(); }

private:
    Client(ClientSettings settings, std::unique_ptr<SecureChannel> channel);
    RequestHeader header();
    template <class Request>
    UaResult<ServiceResponse> call(std::uint32_t request_type, const Request& request, std::uint32_t response_type,
                                   Deadline deadline);

    ClientSettings settings_;
    std::unique_ptr<SecureChannel> channel_;
    NodeId authentication_token_;
    bool session_open_ = false;
};

}  // namespace kelm::opcua
