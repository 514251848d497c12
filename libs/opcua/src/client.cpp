#include "opcua/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {

namespace {

DateTime current_time() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return DateTime::from_unix_millis(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

const char* mode_name(MessageSecurityMode mode) {
    switch (mode) {
        case MessageSecurityMode::none: return "None";
        case MessageSecurityMode::sign: return "Sign";
        case MessageSecurityMode::sign_and_encrypt: return "SignAndEncrypt";
        default: return "Invalid";
    }
}

// The endpoint offering the wanted policy and mode, the one whose URL is the
// one we dialled first.
const EndpointDescription* pick_endpoint(const std::vector<EndpointDescription>& endpoints,
                                         const ClientSettings& settings) {
    const EndpointDescription* found = nullptr;
    for (const auto& e : endpoints) {
        if (e.security_policy_uri.value_or("") != settings.security_policy_uri ||
            e.security_mode != settings.security_mode) {
            continue;
        }
        if (e.endpoint_url.value_or("") == settings.endpoint_url) return &e;
        if (found == nullptr) found = &e;
    }
    return found;
}

// A token policy without its own security policy inherits the channel's (None).
bool token_travels_in_clear(const UserTokenPolicy& policy) {
    const std::string uri = policy.security_policy_uri.value_or("");
    return uri.empty() || uri == kSecurityPolicyNone;
}

}  // namespace

Client::Client(ClientSettings settings, std::unique_ptr<SecureChannel> channel)
    : settings_(std::move(settings)), channel_(std::move(channel)) {}

Client::~Client() {
    if (is_open()) close(std::chrono::steady_clock::now() + settings_.request_timeout);
}

RequestHeader Client::header() {
    RequestHeader h;
    h.authentication_token = authentication_token_;
    h.timestamp = current_time();
    h.request_handle = channel_->next_request_handle();
    h.timeout_hint = static_cast<std::uint32_t>(settings_.request_timeout.count());
    return h;
}

template <class Request>
UaResult<ServiceResponse> Client::call(std::uint32_t request_type, const Request& request, std::uint32_t response_type,
                                       Deadline deadline) {
    Encoder e;
    encode(e, request);
    auto response = channel_->call(request_type, e.bytes(), deadline);
    if (!response) return response;
    if (response->type != response_type) {
        return ua_fail(status::BadUnknownResponse,
                       fmt::format("answer of type {} to a request of type {}", response->type, request_type));
    }
    return response;
}

UaResult<std::unique_ptr<Client>> Client::connect(const ClientSettings& settings, Deadline deadline) {
    if (settings.security_policy_uri != kSecurityPolicyNone || settings.security_mode != MessageSecurityMode::none) {
        return ua_fail(status::BadSecurityPolicyRejected,
                       fmt::format("security policy {} with mode {} is not available in this build",
                                   settings.security_policy_uri, mode_name(settings.security_mode)));
    }
    auto channel = SecureChannel::open(settings.endpoint_url, settings.channel, deadline);
    if (!channel) return std::unexpected(channel.error());
    std::unique_ptr<Client> client(new Client(settings, std::move(*channel)));

    GetEndpointsRequest discover;
    discover.header = client->header();
    discover.endpoint_url = settings.endpoint_url;
    auto found = client->call(type_id::GetEndpointsRequest, discover, type_id::GetEndpointsResponse, deadline);
    if (!found) return std::unexpected(found.error());
    Decoder d = found->body();
    const auto endpoints = decode_get_endpoints_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed GetEndpoints answer: " + d.error());
    if (endpoints.header.service_result.is_bad()) {
        return ua_fail(endpoints.header.service_result, "GetEndpoints failed");
    }
    const EndpointDescription* endpoint = pick_endpoint(endpoints.endpoints, settings);
    if (endpoint == nullptr) {
        return ua_fail(status::BadSecurityPolicyRejected,
                       fmt::format("server offers no endpoint with security policy {} and mode {}",
                                   settings.security_policy_uri, mode_name(settings.security_mode)));
    }
    const UserTokenPolicy* token_policy = nullptr;
    const UserTokenType wanted = settings.credentials ? UserTokenType::user_name : UserTokenType::anonymous;
    for (const auto& p : endpoint->user_identity_tokens) {
        if (p.token_type != wanted) continue;
        if (wanted == UserTokenType::user_name && !token_travels_in_clear(p)) continue;
        token_policy = &p;
        break;
    }
    if (token_policy == nullptr) {
        const bool asks_encryption =
            wanted == UserTokenType::user_name &&
            std::any_of(endpoint->user_identity_tokens.begin(), endpoint->user_identity_tokens.end(),
                        [](const UserTokenPolicy& p) { return p.token_type == UserTokenType::user_name; });
        return ua_fail(status::BadIdentityTokenRejected,
                       asks_encryption ? "server asks for an encrypted user name token, which is not available in "
                                         "this build"
                       : wanted == UserTokenType::anonymous ? "server does not accept anonymous sessions"
                                                            : "server does not accept user name tokens");
    }

    CreateSessionRequest create;
    create.header = client->header();
    create.client_description.application_uri = settings.application_uri;
    create.client_description.product_uri = settings.application_uri;
    create.client_description.application_name.text = settings.application_name;
    create.client_description.application_type = 1;
    create.server_uri = endpoint->server.application_uri;
    create.endpoint_url = settings.endpoint_url;
    create.session_name = settings.application_name;
    create.requested_session_timeout = settings.session_timeout_ms;
    create.max_response_message_size = settings.channel.limits.max_message_size;
    auto created = client->call(type_id::CreateSessionRequest, create, type_id::CreateSessionResponse, deadline);
    if (!created) return std::unexpected(created.error());
    d = created->body();
    const auto session = decode_create_session_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed CreateSession answer: " + d.error());
    if (session.header.service_result.is_bad()) return ua_fail(session.header.service_result, "CreateSession failed");
    client->authentication_token_ = session.authentication_token;
    client->session_open_ = true;

    ActivateSessionRequest activate;
    activate.header = client->header();
    const std::string policy_id = token_policy->policy_id.value_or("");
    activate.user_identity_token =
        settings.credentials ? user_name_identity(policy_id, settings.credentials->user, settings.credentials->password)
                             : anonymous_identity(policy_id);
    auto activated =
        client->call(type_id::ActivateSessionRequest, activate, type_id::ActivateSessionResponse, deadline);
    if (!activated) return std::unexpected(activated.error());
    d = activated->body();
    const auto active = decode_activate_session_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed ActivateSession answer: " + d.error());
    if (active.header.service_result.is_bad()) {
        return ua_fail(active.header.service_result, "ActivateSession failed");
    }
    return client;
}

UaResult<std::vector<DataValue>> Client::read(std::span<const ReadValueId> items, Deadline deadline) {
    if (!is_open()) return ua_fail(status::BadSessionClosed, "session is closed");
    ReadRequest request;
    request.header = header();
    request.max_age = 0;
    request.timestamps = TimestampsToReturn::both;
    request.nodes.assign(items.begin(), items.end());
    auto answer = call(type_id::ReadRequest, request, type_id::ReadResponse, deadline);
    if (!answer) return std::unexpected(answer.error());
    Decoder d = answer->body();
    auto response = decode_read_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed Read answer: " + d.error());
    if (response.header.service_result.is_bad()) {
        return ua_fail(response.header.service_result, status_name(response.header.service_result));
    }
    if (response.results.size() != items.size()) {
        return ua_fail(status::BadUnknownResponse,
                       fmt::format("Read answered {} values for {} nodes", response.results.size(), items.size()));
    }
    return std::move(response.results);
}

void Client::close(Deadline deadline) {
    if (!channel_) return;
    if (session_open_ && channel_->is_open()) {
        CloseSessionRequest request;
        request.header = header();
        request.delete_subscriptions = true;
        (void)call(type_id::CloseSessionRequest, request, type_id::CloseSessionResponse, deadline);
    }
    session_open_ = false;
    channel_->close(deadline);
}

}  // namespace kelm::opcua
