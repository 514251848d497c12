#include "opcua/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "opcua/security.hpp"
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

// The password secret: its length (of password and nonce), the password and
// the server's last nonce, encrypted for the server's certificate.
UaResult<ExtensionObject> encrypted_user_name_identity(const SecurityPolicy& policy, const crypto::Bytes& certificate,
                                                       const crypto::Bytes& server_nonce, const std::string& policy_id,
                                                       const UserCredentials& credentials) {
    if (certificate.empty()) {
        return ua_fail(status::BadCertificateInvalid, "the server has no certificate to encrypt the password for");
    }
    if (server_nonce.empty()) return ua_fail(status::BadNonceInvalid, "the server sent no nonce for the password");
    auto key = crypto::RsaKey::from_certificate(certificate);
    if (!key) return ua_fail(status::BadCertificateInvalid, key.error());
    Encoder plain;
    plain.uint32(static_cast<std::uint32_t>(credentials.password.size() + server_nonce.size()));
    plain.raw(
        std::span(reinterpret_cast<const std::uint8_t*>(credentials.password.data()), credentials.password.size()));
    plain.raw(server_nonce);
    auto secret = crypto::rsa_encrypt(*key, policy.asymmetric_padding, plain.bytes());
    if (!secret) return ua_fail(status::BadInternalError, secret.error());
    Encoder body;
    body.string(std::string_view(policy_id));
    body.string(std::string_view(credentials.user));
    body.byte_string(*secret);
    body.string(policy.encryption_uri);
    return ExtensionObject{NodeId{0, type_id::UserNameIdentityToken}, ExtensionObject::Encoding::binary, body.take()};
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
    auto located = locate(settings, deadline);
    if (!located) return std::unexpected(located.error());
    return open(settings, std::move(*located), deadline);
}

UaResult<LocatedEndpoint> Client::locate(const ClientSettings& settings, Deadline deadline) {
    ChannelOptions plain = settings.channel;
    plain.security_policy_uri = kSecurityPolicyNone;
    plain.security_mode = MessageSecurityMode::none;
    auto channel = SecureChannel::open(settings.endpoint_url, plain, deadline);
    if (!channel) return std::unexpected(channel.error());
    std::unique_ptr<Client> discovery(new Client(settings, std::move(*channel)));
    GetEndpointsRequest request;
    request.header = discovery->header();
    request.endpoint_url = settings.endpoint_url;
    auto found = discovery->call(type_id::GetEndpointsRequest, request, type_id::GetEndpointsResponse, deadline);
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
    return LocatedEndpoint{*endpoint, std::move(discovery->channel_)};
}

UaResult<std::unique_ptr<Client>> Client::open(const ClientSettings& settings, LocatedEndpoint located,
                                               Deadline deadline) {
    const EndpointDescription& endpoint = located.endpoint;
    const bool secured = settings.security_policy_uri != kSecurityPolicyNone;
    const SecurityPolicy* policy = find_security_policy(settings.security_policy_uri);
    if (secured && policy == nullptr) {
        return ua_fail(status::BadSecurityPolicyRejected,
                       fmt::format("security policy {} is not supported", settings.security_policy_uri));
    }
    if (secured && !settings.pki) return ua_fail(status::BadInternalError, "no certificate store for a secured policy");
    const crypto::Bytes server_certificate = endpoint.server_certificate.bytes.value_or(crypto::Bytes{});

    // The token policy: anonymous, or a user name token, encrypted unless its
    // policy (or the channel's, when it names none) is None.
    const UserTokenPolicy* token_policy = nullptr;
    const UserTokenType wanted = settings.credentials ? UserTokenType::user_name : UserTokenType::anonymous;
    for (const auto& p : endpoint.user_identity_tokens) {
        if (p.token_type != wanted) continue;
        token_policy = &p;
        break;
    }
    if (token_policy == nullptr) {
        return ua_fail(status::BadIdentityTokenRejected, wanted == UserTokenType::anonymous
                                                             ? "server does not accept anonymous sessions"
                                                             : "server does not accept user name tokens");
    }
    std::string token_security = token_policy->security_policy_uri.value_or("");
    if (token_security.empty()) token_security = settings.security_policy_uri;
    const SecurityPolicy* token_crypto =
        wanted == UserTokenType::user_name ? find_security_policy(token_security) : nullptr;
    if (wanted == UserTokenType::user_name && token_crypto == nullptr && token_security != kSecurityPolicyNone) {
        return ua_fail(
            status::BadSecurityPolicyRejected,
            fmt::format("the user name token asks for security policy {}, which is not supported", token_security));
    }
    if (token_crypto != nullptr && !settings.pki) {
        return ua_fail(status::BadInternalError, "no certificate store to encrypt the user name token");
    }

    std::unique_ptr<SecureChannel> channel = std::move(located.discovery);
    if (secured) {
        std::vector<std::string> warnings;
        auto trusted = settings.pki->check_peer(server_certificate, endpoint.server.application_uri.value_or(""),
                                                settings.trust_all_server_certs, warnings);
        for (const auto& w : warnings) {
            if (settings.warn) settings.warn(w);
        }
        if (!trusted) return std::unexpected(trusted.error());
        if (channel) channel->close(deadline);
        ChannelOptions options = settings.channel;
        options.security_policy_uri = settings.security_policy_uri;
        options.security_mode = settings.security_mode;
        options.own_certificate = settings.pki->certificate();
        options.own_key = settings.pki->key();
        options.server_certificate = server_certificate;
        auto opened = SecureChannel::open(settings.endpoint_url, options, deadline);
        if (!opened) return std::unexpected(opened.error());
        channel = std::move(*opened);
    }
    std::unique_ptr<Client> client(new Client(settings, std::move(channel)));

    auto nonce = crypto::random_bytes(32);
    if (!nonce) return ua_fail(status::BadInternalError, nonce.error());
    CreateSessionRequest create;
    create.header = client->header();
    create.client_description.application_uri = settings.application_uri;
    create.client_description.product_uri = settings.application_uri;
    create.client_description.application_name.text = settings.application_name;
    create.client_description.application_type = 1;
    create.server_uri = endpoint.server.application_uri;
    create.endpoint_url = settings.endpoint_url;
    create.session_name = settings.application_name;
    create.client_nonce.bytes = *nonce;
    if (settings.pki) create.client_certificate.bytes = settings.pki->certificate();
    create.requested_session_timeout = settings.session_timeout_ms;
    create.max_response_message_size = settings.channel.limits.max_message_size;
    auto created = client->call(type_id::CreateSessionRequest, create, type_id::CreateSessionResponse, deadline);
    if (!created) return std::unexpected(created.error());
    Decoder d = created->body();
    const auto session = decode_create_session_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed CreateSession answer: " + d.error());
    if (session.header.service_result.is_bad()) return ua_fail(session.header.service_result, "CreateSession failed");
    client->authentication_token_ = session.authentication_token;
    client->session_open_ = true;
    const crypto::Bytes server_nonce = session.server_nonce.bytes.value_or(crypto::Bytes{});

    ActivateSessionRequest activate;
    activate.header = client->header();
    if (secured) {
        // The session is bound to this channel's certificates: the server
        // proves its key over ours and our nonce, we prove ours over its own.
        if (session.server_certificate.bytes.value_or(crypto::Bytes{}) != server_certificate) {
            return ua_fail(status::BadCertificateInvalid,
                           "CreateSession answered with another certificate than the endpoint's");
        }
        auto server_key = crypto::RsaKey::from_certificate(server_certificate);
        if (!server_key) return ua_fail(status::BadCertificateInvalid, server_key.error());
        crypto::Bytes proof = settings.pki->certificate();
        proof.insert(proof.end(), nonce->begin(), nonce->end());
        const crypto::Bytes server_signature = session.server_signature.signature.bytes.value_or(crypto::Bytes{});
        if (!crypto::rsa_verify(*server_key, policy->asymmetric_signature, proof, server_signature)) {
            return ua_fail(status::BadApplicationSignatureInvalid, "the server's session signature does not verify");
        }
        if (server_nonce.size() < 32) {
            return ua_fail(status::BadNonceInvalid,
                           fmt::format("CreateSession answered a nonce of {} bytes", server_nonce.size()));
        }
        crypto::Bytes ours = server_certificate;
        ours.insert(ours.end(), server_nonce.begin(), server_nonce.end());
        auto signature = crypto::rsa_sign(settings.pki->key(), policy->asymmetric_signature, ours);
        if (!signature) return ua_fail(status::BadInternalError, signature.error());
        activate.client_signature.algorithm = std::string(policy->signature_uri);
        activate.client_signature.signature.bytes = std::move(*signature);
    }
    const std::string policy_id = token_policy->policy_id.value_or("");
    if (!settings.credentials) {
        activate.user_identity_token = anonymous_identity(policy_id);
    } else if (token_crypto == nullptr) {
        activate.user_identity_token =
            user_name_identity(policy_id, settings.credentials->user, settings.credentials->password);
    } else {
        const crypto::Bytes& certificate = server_certificate.empty()
                                               ? session.server_certificate.bytes.value_or(crypto::Bytes{})
                                               : server_certificate;
        auto token =
            encrypted_user_name_identity(*token_crypto, certificate, server_nonce, policy_id, *settings.credentials);
        if (!token) return std::unexpected(token.error());
        activate.user_identity_token = std::move(*token);
    }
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
