// An OPC UA client session over a secure channel with policy None:
// GetEndpoints picks the endpoint, CreateSession and ActivateSession open the
// session (anonymous, or a user name with its password in clear where the
// server's token policy asks for no encryption), Read reads values and
// CloseSession ends it. One call at a time; every wait ends at a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/channel.hpp"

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
};

class Client {
public:
    static UaResult<std::unique_ptr<Client>> connect(const ClientSettings& settings, Deadline deadline);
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
