/*
 * Opens an OPC UA session over a secure channel, then serves it from one background thread while
 * other threads read, subscribe and count items. Setup runs on the calling thread in a fixed
 * order: find the endpoint, open the channel, create the session, activate it, start the loop.
 * After that, callers send their own requests and sleep on `wake_`, while the loop receives the
 * answers, matches them by request id, keeps Publish requests outstanding and moves the session to
 * a new channel when the old one breaks. `io_` covers the channel and the time of the last
 * request; `state_` covers the request and subscription tables. Where both are held, `io_` is
 * taken first.
 */
#include "opcua/client.hpp"

#include <poll.h>
#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "opcua/security.hpp"
#include "opcua/status.hpp"

namespace kelm::opcua {

// More missing messages than this are not asked for one by one: the
// subscription is rebuilt from current values instead.
constexpr std::size_t kMaxRepublished = 16;

namespace {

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
    // Points into `endpoints`, so the result is valid only as long as that vector; `locate` copies
    // the endpoint before its decoded answer goes away. Null means that no endpoint has both the
    // policy and the mode.
    const EndpointDescription* found = nullptr;
    for (const auto& e : endpoints) {
        if (e.security_policy_uri.value_or("") != settings.security_policy_uri ||
            e.security_mode != settings.security_mode) {
            continue;
        }
        if (e.endpoint_url.value_or("") == settings.endpoint_url) return &e;
        // Kept as the fallback when no URL matches exactly, for instance when the server lists
        // itself by host name and was dialled by IP address. The first such endpoint wins, so the
        // server's own order decides.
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
    // The length counts the password and the nonce but not its own four bytes: an 8-byte password
    // with a 32-byte nonce writes 40, and 44 bytes are encrypted. The nonce makes the secret valid
    // for this activation only, which is why an empty one is refused above.
    plain.uint32(static_cast<std::uint32_t>(credentials.password.size() + server_nonce.size()));
    plain.raw(
        std::span(reinterpret_cast<const std::uint8_t*>(credentials.password.data()), credentials.password.size()));
    plain.raw(server_nonce);
    auto secret = crypto::rsa_encrypt(*key, policy.asymmetric_padding, plain.bytes());
    if (!secret) return ua_fail(status::BadInternalError, secret.error());
    Encoder body;
    // The binary encoding carries no field names, so the order is the format: policy id, user,
    // encrypted password, encryption algorithm.
    body.string(std::string_view(policy_id));
    body.string(std::string_view(credentials.user));
    body.byte_string(*secret);
    body.string(policy.encryption_uri);
    return ExtensionObject{NodeId{0, type_id::UserNameIdentityToken}, ExtensionObject::Encoding::binary, body.take()};
}

}  // namespace

Client::Client(ClientSettings settings, std::unique_ptr<SecureChannel> channel)
    : settings_(std::move(settings)), channel_(std::move(channel)) {}

// Also runs when `open` or `locate` gives up halfway and drops its client, so `close` has to cope
// with a client that has no loop, no session or no channel.
Client::~Client() {
    close(std::chrono::steady_clock::now() + settings_.request_timeout);
}

// The request handle is left to whoever sends, because it comes from the channel used, and that
// may be a new one that is not yet `channel_`. The token is filled in once CreateSession has
// answered; GetEndpoints and CreateSession go out before that.
RequestHeader Client::header(std::uint32_t timeout_hint_ms) {
    RequestHeader h;
    h.authentication_token = authentication_token_;
    h.timestamp = DateTime::now();
    h.timeout_hint = timeout_hint_ms;
    return h;
}

// Sends and receives on the calling thread, so it may run only while no loop is receiving on the
// channel: during discovery, while the session is being created, and in `close` after the loop was
// joined. While the loop runs, callers go through `request` instead. The request is copied because
// the handle has to be written into it.
template <class Request>
UaResult<ServiceResponse> Client::call(std::uint32_t request_type, const Request& request, std::uint32_t response_type,
                                       Deadline deadline) {
    Encoder e;
    Request numbered = request;
    numbered.header.request_handle = channel_->next_request_handle();
    encode(e, numbered);
    auto response = channel_->call(request_type, e.bytes(), deadline);
    if (!response) return response;
    if (response->type != response_type) {
        return ua_fail(status::BadUnknownResponse,
                       fmt::format("answer of type {} to a request of type {}", response->type, request_type));
    }
    return response;
}

// One deadline covers both halves, so time spent on discovery is no longer available for opening
// the session.
UaResult<std::unique_ptr<Client>> Client::connect(const ClientSettings& settings, Deadline deadline) {
    auto located = locate(settings, deadline);
    if (!located) return std::unexpected(located.error());
    return open(settings, std::move(*located), deadline);
}

// Asks for the endpoints over a channel without security, whatever the settings want, because the
// server certificate that a secured channel needs is part of the answer. A temporary client
// carries the exchange; on each error return its destructor closes the channel.
UaResult<LocatedEndpoint> Client::locate(const ClientSettings& settings, Deadline deadline) {
    ChannelOptions plain = settings.channel;
    plain.security_policy_uri = kSecurityPolicyNone;
    plain.security_mode = MessageSecurityMode::none;
    auto channel = SecureChannel::open(settings.endpoint_url, plain, deadline);
    if (!channel) return std::unexpected(channel.error());
    std::unique_ptr<Client> discovery(new Client(settings, std::move(*channel)));
    GetEndpointsRequest request;
    request.header = discovery->header(static_cast<std::uint32_t>(settings.request_timeout.count()));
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
    // The channel is moved out before `discovery` is destroyed. Its destructor then finds no
    // channel and returns early, so the connection stays up and `open` can go on with it.
    return LocatedEndpoint{*endpoint, std::move(discovery->channel_)};
}

// Used for the first connection and again for each reconnect attempt, so the server certificate is
// checked anew each time. For a policy other than None `settings.pki` must be set; `open` refuses
// such settings before it gets here.
UaResult<std::unique_ptr<SecureChannel>> Client::open_channel(const ClientSettings& settings,
                                                              const EndpointDescription& endpoint, Deadline deadline) {
    ChannelOptions options = settings.channel;
    options.security_policy_uri = settings.security_policy_uri;
    options.security_mode = settings.security_mode;
    if (settings.security_policy_uri != kSecurityPolicyNone) {
        const crypto::Bytes server_certificate = endpoint.server_certificate.bytes.value_or(crypto::Bytes{});
        std::vector<std::string> warnings;
        auto trusted = settings.pki->check_peer(server_certificate, endpoint.server.application_uri.value_or(""),
                                                settings.trust_all_server_certs, warnings);
        // Passed on before the verdict is looked at, so that the warnings are heard even when the
        // certificate is refused.
        for (const auto& w : warnings) {
            if (settings.warn) settings.warn(w);
        }
        if (!trusted) return std::unexpected(trusted.error());
        options.own_certificate = settings.pki->certificate();
        options.own_key = settings.pki->key();
        options.server_certificate = server_certificate;
    }
    return SecureChannel::open(settings.endpoint_url, options, deadline);
}

UaResult<std::unique_ptr<Client>> Client::open(const ClientSettings& settings, LocatedEndpoint located,
                                               Deadline deadline) {
    // Refers into `located`, which is a parameter held by value. Moving only `located.discovery`
    // out further down leaves this reference valid.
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
    // The first token policy of the wanted type decides; later ones of the same type are not
    // tried, even if the first turns out to be unusable below.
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
    // Past this check, a user name token with a null `token_crypto` means policy None: the
    // password goes out unencrypted. `activate` relies on that when it chooses between the two
    // forms of the token.
    if (wanted == UserTokenType::user_name && token_crypto == nullptr && token_security != kSecurityPolicyNone) {
        return ua_fail(
            status::BadSecurityPolicyRejected,
            fmt::format("the user name token asks for security policy {}, which is not supported", token_security));
    }
    if (token_crypto != nullptr && !settings.pki) {
        return ua_fail(status::BadInternalError, "no certificate store to encrypt the user name token");
    }
    // A token left in clear is only as private as the channel: refused
    // before anything of it is sent unless the channel encrypts it.
    if (wanted == UserTokenType::user_name && token_crypto == nullptr &&
        settings.security_mode != MessageSecurityMode::sign_and_encrypt && !settings.allow_clear_password) {
        return ua_fail(status::BadIdentityTokenRejected,
                       "the server asks for the password in clear over a channel that does not encrypt it "
                       "(set allow_insecure_credentials: true to send it anyway)");
    }

    std::unique_ptr<SecureChannel> channel = std::move(located.discovery);
    // Without security the discovery channel already is what the session needs and is kept. With
    // security it is closed and replaced by one opened under the wanted policy and mode.
    if (secured || !channel) {
        if (channel) channel->close(deadline);
        auto opened = open_channel(settings, endpoint, deadline);
        if (!opened) return std::unexpected(opened.error());
        channel = std::move(*opened);
    }
    std::unique_ptr<Client> client(new Client(settings, std::move(channel)));
    // Copied into the client because `reactivate` opens its later channels from this endpoint
    // without asking for the list again.
    client->endpoint_ = endpoint;
    client->policy_ = secured ? policy : nullptr;
    client->token_crypto_ = token_crypto;
    client->token_policy_id_ = token_policy->policy_id.value_or("");
    const auto hint = static_cast<std::uint32_t>(settings.request_timeout.count());

    auto nonce = crypto::random_bytes(32);
    if (!nonce) return ua_fail(status::BadInternalError, nonce.error());
    CreateSessionRequest create;
    create.header = client->header(hint);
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
    // Set as soon as the server holds a session, before the checks that follow. If one of them
    // fails, the client is destroyed on return, and `close` sees this flag and sends CloseSession,
    // so the session does not linger until its time-out.
    client->session_open_ = true;
    // A third of the granted time-out, so that a late or lost keep-alive still leaves time for
    // another. A session of 60000 ms gives one every 20000 ms; 120 ms would give 40, which is
    // raised to 100; the upper bound is one hour. A server that answers zero or less is taken to
    // have granted what was asked for.
    const double granted =
        session.revised_session_timeout > 0 ? session.revised_session_timeout : settings.session_timeout_ms;
    client->keep_alive_every_ =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(granted / 3.0, 100.0, 3.6e6)));
    client->server_nonce_ = session.server_nonce.bytes.value_or(crypto::Bytes{});
    // The password is encrypted for the endpoint's certificate, or the
    // session's when GetEndpoints gave none.
    client->server_certificate_ =
        server_certificate.empty() ? session.server_certificate.bytes.value_or(crypto::Bytes{}) : server_certificate;

    if (secured) {
        // The session is bound to this channel's certificates: the server
        // proves its key over ours and our nonce, we prove ours over its own
        // (in `activate`).
        if (session.server_certificate.bytes.value_or(crypto::Bytes{}) != server_certificate) {
            return ua_fail(status::BadCertificateInvalid,
                           "CreateSession answered with another certificate than the endpoint's");
        }
        auto server_key = crypto::RsaKey::from_certificate(server_certificate);
        if (!server_key) return ua_fail(status::BadCertificateInvalid, server_key.error());
        // The server signed our certificate followed by our nonce, so the bytes are joined in just
        // that order; swapped, the signature would not verify. `activate` builds the mirror image
        // from the server's certificate and nonce.
        crypto::Bytes proof = settings.pki->certificate();
        proof.insert(proof.end(), nonce->begin(), nonce->end());
        const crypto::Bytes server_signature = session.server_signature.signature.bytes.value_or(crypto::Bytes{});
        if (!crypto::rsa_verify(*server_key, policy->asymmetric_signature, proof, server_signature)) {
            return ua_fail(status::BadApplicationSignatureInvalid, "the server's session signature does not verify");
        }
        if (client->server_nonce_.size() < 32) {
            return ua_fail(status::BadNonceInvalid,
                           fmt::format("CreateSession answered a nonce of {} bytes", client->server_nonce_.size()));
        }
    }
    // Still on the calling thread and without locks: nobody else knows the client yet, and the
    // loop that would compete for the answer has not started.
    if (auto activated = client->activate(*client->channel_, deadline); !activated) {
        return std::unexpected(activated.error());
    }
    client->health_->connected = true;
    client->last_request_at_ = std::chrono::steady_clock::now();
    // Started last, because from here on only the loop may receive. The raw pointer stays valid
    // for the life of the thread, since the destructor joins the loop before the members go away.
    client->loop_ = std::thread([c = client.get()] { c->run_loop(); });
    return client;
}

// One caller's wait for one answer. The waiting thread and `pending_` share it, so it outlives
// whichever lets go first. `result` is written and read under `state_`, and is set either by
// `dispatch` with the answer or by `fail_pending` with an error.
struct Client::Pending {
    std::uint32_t response_type = 0;
    std::optional<UaResult<ServiceResponse>> result;
};

// Binds the session to `channel`, which is passed in because during a reconnect `channel_` is
// still the broken one. It runs in `open` before the loop starts and afterwards only on the loop's
// thread, which is why `server_nonce_` is used without a lock. On failure the nonce is left as it
// was, so the next attempt can use it again.
UaResult<void> Client::activate(SecureChannel& channel, Deadline deadline) {
    ActivateSessionRequest activate;
    activate.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    activate.header.request_handle = channel.next_request_handle();
    // `policy_` is null for a session without security, which then sends no client signature.
    if (policy_ != nullptr) {
        crypto::Bytes proof = server_certificate_;
        proof.insert(proof.end(), server_nonce_.begin(), server_nonce_.end());
        auto signature = crypto::rsa_sign(settings_.pki->key(), policy_->asymmetric_signature, proof);
        if (!signature) return ua_fail(status::BadInternalError, signature.error());
        activate.client_signature.algorithm = std::string(policy_->signature_uri);
        activate.client_signature.signature.bytes = std::move(*signature);
    }
    if (!settings_.credentials) {
        activate.user_identity_token = anonymous_identity(token_policy_id_);
    } else if (token_crypto_ == nullptr) {
        activate.user_identity_token =
            user_name_identity(token_policy_id_, settings_.credentials->user, settings_.credentials->password);
    } else {
        auto token = encrypted_user_name_identity(*token_crypto_, server_certificate_, server_nonce_, token_policy_id_,
                                                  *settings_.credentials);
        if (!token) return std::unexpected(token.error());
        activate.user_identity_token = std::move(*token);
    }
    Encoder e;
    encode(e, activate);
    auto activated = channel.call(type_id::ActivateSessionRequest, e.bytes(), deadline);
    if (!activated) return std::unexpected(activated.error());
    if (activated->type != type_id::ActivateSessionResponse) {
        return ua_fail(status::BadUnknownResponse,
                       fmt::format("answer of type {} to ActivateSession", activated->type));
    }
    Decoder d = activated->body();
    const auto active = decode_activate_session_response(d);
    // Checked before the service result, because a body that did not decode says nothing reliable
    // about it. The other calls here follow the same order.
    if (!d.ok()) return ua_fail(d.status(), "malformed ActivateSession answer: " + d.error());
    if (active.header.service_result.is_bad()) {
        return ua_fail(active.header.service_result, "ActivateSession failed");
    }
    // The next activation (after a broken channel) signs and encrypts with
    // this one; a server that sends none leaves the previous one in place.
    if (active.server_nonce.bytes && !active.server_nonce.bytes->empty()) server_nonce_ = *active.server_nonce.bytes;
    return {};
}

// Sends from the caller's thread and sleeps until the loop delivers the answer or the deadline
// passes. It must not be called on the loop's own thread, and so not from a notification handler:
// the answer could not be received until the wait had timed out.
template <class Request>
UaResult<ServiceResponse> Client::request(std::uint32_t request_type, Request request, std::uint32_t response_type,
                                          Deadline deadline) {
    auto pending = std::make_shared<Pending>();
    pending->response_type = response_type;
    {
        std::lock_guard io(io_);
        if (!channel_ || !channel_->is_open())
            return ua_fail(status::BadSecureChannelClosed, "secure channel is closed");
        {
            std::lock_guard lock(state_);
            // Once the loop has ended nobody receives any more, so waiting would only run into the
            // deadline.
            if (loop_ended_ || stopping_) return ua_fail(status::BadSessionClosed, "session is closed");
        }
        request.header.request_handle = channel_->next_request_handle();
        Encoder e;
        encode(e, request);
        auto id = channel_->send_request(request_type, e.bytes(), deadline);
        if (!id) return std::unexpected(id.error());
        last_request_at_ = std::chrono::steady_clock::now();
        // Registered while `io_` is still held. The loop needs `io_` to receive, so even an
        // immediate answer cannot reach `dispatch` before the entry exists; registered later, it
        // could be dropped as unknown.
        std::lock_guard lock(state_);
        pending_[*id] = pending;
    }
    std::unique_lock lock(state_);
    wake_.wait_until(lock, deadline, [&] { return pending->result.has_value(); });
    // The result is tested, not the outcome of the wait, so an answer that arrives right at the
    // deadline still counts. Otherwise the entry is removed, and `dispatch` drops the late answer
    // because it no longer finds the id.
    if (!pending->result) {
        std::erase_if(pending_, [&](const auto& entry) { return entry.second == pending; });
        return ua_fail(status::BadTimeout, "no answer in time");
    }
    return std::move(*pending->result);
}

UaResult<std::vector<DataValue>> Client::read(std::span<const ReadValueId> items, Deadline deadline) {
    if (!is_open()) return ua_fail(status::BadSessionClosed, "session is closed");
    ReadRequest request;
    request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    // Zero asks the server for a fresh value rather than one from its cache.
    request.max_age = 0;
    request.timestamps = TimestampsToReturn::both;
    request.nodes.assign(items.begin(), items.end());
    auto answer = this->request(type_id::ReadRequest, std::move(request), type_id::ReadResponse, deadline);
    if (!answer) return std::unexpected(answer.error());
    Decoder d = answer->body();
    auto response = decode_read_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed Read answer: " + d.error());
    if (response.header.service_result.is_bad()) {
        return ua_fail(response.header.service_result, status_name(response.header.service_result));
    }
    // Fewer values than items are the caller's to report per item; values
    // beyond the items asked for belong to nothing.
    if (response.results.size() > items.size()) {
        response.results.erase(response.results.begin() + static_cast<std::ptrdiff_t>(items.size()),
                               response.results.end());
    }
    return std::move(response.results);
}

UaResult<CreateSubscriptionResponse> Client::create_subscription(const CreateSubscriptionRequest& request,
                                                                 NotificationHandler handler, Deadline deadline) {
    CreateSubscriptionRequest r = request;
    r.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    auto answer =
        this->request(type_id::CreateSubscriptionRequest, std::move(r), type_id::CreateSubscriptionResponse, deadline);
    if (!answer) return std::unexpected(answer.error());
    Decoder d = answer->body();
    auto response = decode_create_subscription_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed CreateSubscription answer: " + d.error());
    if (response.header.service_result.is_bad()) {
        return ua_fail(response.header.service_result, status_name(response.header.service_result));
    }
    // Registering the subscription is what makes the loop send Publish requests: `send_publishes`
    // does nothing while the table is empty. The revised values are stored, not the requested
    // ones, because the time-out hint of those requests is worked out from them.
    std::lock_guard lock(state_);
    subscriptions_[response.subscription_id] =
        Subscription{SubscriptionInfo{response.revised_publishing_interval, response.revised_max_keep_alive_count},
                     std::move(handler)};
    return response;
}

UaResult<CreateMonitoredItemsResponse> Client::create_monitored_items(CreateMonitoredItemsRequest request,
                                                                      Deadline deadline) {
    // Taken before the request is moved away below; it is needed to check the answer.
    const std::size_t count = request.items.size();
    request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    auto answer = this->request(type_id::CreateMonitoredItemsRequest, std::move(request),
                                type_id::CreateMonitoredItemsResponse, deadline);
    if (!answer) return std::unexpected(answer.error());
    Decoder d = answer->body();
    auto response = decode_create_monitored_items_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed CreateMonitoredItems answer: " + d.error());
    if (response.header.service_result.is_bad()) {
        return ua_fail(response.header.service_result, status_name(response.header.service_result));
    }
    // Results belong to items by position alone. With 9 results for 10 items there is no telling
    // which one is missing, so the whole answer is refused.
    if (response.results.size() != count) {
        return ua_fail(status::BadUnknownResponse, fmt::format("CreateMonitoredItems answered {} results for {} items",
                                                               response.results.size(), count));
    }
    return response;
}

UaResult<void> Client::delete_subscription(std::uint32_t subscription_id, Deadline deadline) {
    {
        std::lock_guard lock(state_);
        // Removed before the server is asked, so messages arriving meanwhile no longer find a
        // handler, and it stays removed even if the call fails. A handler that `on_publish` has
        // already copied can still be running on the loop's thread when this returns.
        subscriptions_.erase(subscription_id);
    }
    DeleteSubscriptionsRequest request;
    request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    request.subscription_ids = {subscription_id};
    auto answer = this->request(type_id::DeleteSubscriptionsRequest, std::move(request),
                                type_id::DeleteSubscriptionsResponse, deadline);
    if (!answer) return std::unexpected(answer.error());
    Decoder d = answer->body();
    auto response = decode_delete_subscriptions_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed DeleteSubscriptions answer: " + d.error());
    if (response.header.service_result.is_bad()) {
        return ua_fail(response.header.service_result, status_name(response.header.service_result));
    }
    if (!response.results.empty() && response.results.front().is_bad()) {
        return ua_fail(response.results.front(), status_name(response.results.front()));
    }
    return {};
}

std::optional<SubscriptionInfo> Client::subscription_info(std::uint32_t subscription_id) const {
    std::lock_guard lock(state_);
    const auto it = subscriptions_.find(subscription_id);
    if (it == subscriptions_.end()) return std::nullopt;
    return it->second.info;
}

// Asks the server how many monitored items a subscription has. With `direct` null the call goes
// through `request` and needs a running loop. `reactivate` runs on the loop's thread, where
// waiting for the loop would never end in an answer, so it passes the new channel and receives
// there itself.
UaResult<std::size_t> Client::count_items(SecureChannel* direct, std::uint32_t subscription_id, Deadline deadline) {
    CallRequest request;
    request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    request.methods.push_back(CallMethodRequest{
        NodeId{0, kServerObject}, NodeId{0, kGetMonitoredItemsMethod}, {Variant::scalar(subscription_id)}});
    // Only gives `answer` a value to start with; both branches replace it.
    UaResult<ServiceResponse> answer = ua_fail(status::BadInternalError, "");
    if (direct != nullptr) {
        request.header.request_handle = direct->next_request_handle();
        Encoder e;
        encode(e, request);
        answer = direct->call(type_id::CallRequest, e.bytes(), deadline);
    } else {
        answer = this->request(type_id::CallRequest, std::move(request), type_id::CallResponse, deadline);
    }
    if (!answer) return std::unexpected(answer.error());
    // Needed for the direct path: `request` has already compared the type, the channel's own
    // `call` is not relied on to do so.
    if (answer->type != type_id::CallResponse) {
        return ua_fail(status::BadUnknownResponse, fmt::format("answer of type {} to Call", answer->type));
    }
    Decoder d = answer->body();
    const auto response = decode_call_response(d);
    if (!d.ok()) return ua_fail(d.status(), "malformed Call answer: " + d.error());
    if (response.header.service_result.is_bad()) {
        return ua_fail(response.header.service_result, status_name(response.header.service_result));
    }
    if (response.results.empty()) return ua_fail(status::BadUnknownResponse, "Call answered no result");
    const auto& result = response.results.front();
    // A subscription the server dropped has no items left.
    if (result.status == status::BadSubscriptionIdInvalid) return std::size_t{0};
    if (result.status.is_bad()) return ua_fail(result.status, status_name(result.status));
    // Output arguments: the server handles, then the client handles.
    if (result.output_arguments.empty()) return ua_fail(status::BadUnknownResponse, "GetMonitoredItems gave nothing");
    // The number of handles in the first list is the number of items: handles {11, 12, 13} give 3.
    return result.output_arguments.front().values.size();
}

UaResult<std::size_t> Client::monitored_item_count(std::uint32_t subscription_id, Deadline deadline) {
    return count_items(nullptr, subscription_id, deadline);
}

// Stays true while `reactivate` is still trying to get a channel back; whether the connection is
// up at the moment is told by `health_->connected`.
bool Client::is_open() const {
    {
        std::lock_guard lock(state_);
        if (loop_ended_ || stopping_ || !session_open_) return false;
    }
    return true;
}

std::optional<UaError> Client::final_status() const {
    std::lock_guard lock(state_);
    return final_status_;
}

// Stops the loop, fails the callers still waiting, then ends the session on the server and closes
// the channel. Must not be called from a notification handler, because that thread would then join
// itself. A second call, such as the destructor's after an explicit one, sends no further
// CloseSession.
void Client::close(Deadline deadline) {
    {
        std::lock_guard lock(state_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before `io_` is taken: the loop takes `io_` on its way round, so holding it here
    // would leave both threads waiting for each other. Once the loop is gone this thread is the
    // only receiver and can use `call`; `request` would refuse, as `stopping_` is set.
    if (loop_.joinable()) loop_.join();
    fail_pending(UaError{status::BadSessionClosed, "session is closed"});
    std::lock_guard io(io_);
    if (!channel_) return;
    if (session_open_ && channel_->is_open()) {
        CloseSessionRequest request;
        request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
        request.delete_subscriptions = true;
        (void)call(type_id::CloseSessionRequest, request, type_id::CloseSessionResponse, deadline);
    }
    session_open_ = false;
    health_->connected = false;
    channel_->close(deadline);
}

// Ends the wait of each caller with `error` and forgets the ids of the old channel. Publish ids
// left behind would count towards `publish_target_` and keep new ones from being sent; an old
// keep-alive read would soon be taken for a time-out of the new channel.
void Client::fail_pending(const UaError& error) {
    {
        std::lock_guard lock(state_);
        for (auto& [id, pending] : pending_) pending->result = std::unexpected(error);
        pending_.clear();
        publishes_.clear();
        keep_alive_reads_.clear();
    }
    wake_.notify_all();
}

// True after the full pause, false as soon as `close` sets `stopping_`. `wake_` is also notified
// for answered requests; the predicate sends the thread back to sleep for those.
bool Client::sleep_unless_stopped(std::chrono::milliseconds pause) {
    std::unique_lock lock(state_);
    return !wake_.wait_for(lock, pause, [&] { return stopping_; });
}

// Publish is a long poll: the server may hold it for a whole keep-alive
// period, so its hint covers that period and the request time-out; no wait
// here ends it, a silent server is the subscriber's to notice.
void Client::send_publishes() {
    std::vector<SubscriptionAcknowledgement> acks;
    std::uint32_t hint = 0;
    std::size_t missing = 0;
    {
        std::lock_guard lock(state_);
        // Runs on the loop's thread with `io_` held by `run_loop`, and fills up to the target:
        // with a target of 3 and 1 outstanding, 2 are sent.
        if (subscriptions_.empty() || publishes_.size() >= publish_target_) return;
        if (std::chrono::steady_clock::now() < publish_hold_until_) return;
        missing = publish_target_ - publishes_.size();
        double period = 0;
        // One Publish may be answered for whichever subscription has news, so the longest
        // keep-alive period counts. An interval of 500 ms with a count of 10 and a request
        // time-out of 5000 ms gives 500 * 10 + 2 * 5000 = 15000 ms. The cap of 4.0e9 keeps the sum
        // within 32 bits.
        for (const auto& [id, sub] : subscriptions_) {
            period = std::max(period, sub.info.revised_publishing_interval *
                                          std::max<std::uint32_t>(sub.info.revised_max_keep_alive_count, 1));
        }
        hint = static_cast<std::uint32_t>(
            std::min<double>(period + 2.0 * static_cast<double>(settings_.request_timeout.count()), 4.0e9));
        acks.swap(acknowledgements_);
    }
    for (std::size_t i = 0; i < missing; ++i) {
        PublishRequest request;
        request.header = header(hint);
        // Only the first request carries the acknowledgements, so each goes out once. They were
        // swapped out of the shared list above and are put back in front if this send fails.
        if (i == 0) request.acknowledgements = acks;
        request.header.request_handle = channel_->next_request_handle();
        Encoder e;
        encode(e, request);
        auto id = channel_->send_request(type_id::PublishRequest, e.bytes(),
                                         std::chrono::steady_clock::now() + settings_.request_timeout);
        std::lock_guard lock(state_);
        if (!id) {
            // Sent again with the next Publish once the channel is back.
            if (i == 0) acknowledgements_.insert(acknowledgements_.begin(), acks.begin(), acks.end());
            return;
        }
        last_request_at_ = std::chrono::steady_clock::now();
        publishes_[*id] = true;
    }
}

// Sends a small read when nothing else was sent for `keep_alive_every_`; an ordinary request or a
// Publish resets that clock as well. An error is returned only for an unanswered read: with a
// time-out of 5 s, one sent at 0 s makes the loop reconnect on its first turn from 5 s on. Runs
// with `io_` held.
std::optional<UaError> Client::keep_session_alive() {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(state_);
        if (!keep_alive_reads_.empty()) {
            // One in flight is enough; one unanswered past its time-out
            // means a channel that no longer carries answers.
            if (now - keep_alive_reads_.begin()->second < settings_.request_timeout) return std::nullopt;
            return UaError{status::BadTimeout, "the server left a keep-alive read unanswered"};
        }
    }
    if (now - last_request_at_ < keep_alive_every_) return std::nullopt;
    ReadRequest request;
    request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    request.header.request_handle = channel_->next_request_handle();
    ReadValueId state;
    state.node_id = NodeId{0, kServerStatusStateNode};
    request.nodes.push_back(state);
    Encoder e;
    encode(e, request);
    // Stamped even when the send fails: the broken channel is the loop's to
    // notice, not a reason to try again on every turn.
    last_request_at_ = now;
    auto id = channel_->send_request(type_id::ReadRequest, e.bytes(), now + settings_.request_timeout);
    if (!id) return std::nullopt;
    std::lock_guard lock(state_);
    keep_alive_reads_[*id] = now;
    return std::nullopt;
}

// Only these two codes mean that the session itself is gone, where activating it on another
// channel would not help. The loop sees `session_lost_` after `dispatch` and ends without
// reconnecting. An earlier final status is kept.
void Client::end_if_session_lost(StatusCode status) {
    if (status != status::BadSessionClosed && status != status::BadSessionIdInvalid) return;
    std::lock_guard lock(state_);
    session_lost_ = true;
    if (!final_status_) final_status_ = UaError{status, "the server ended the session"};
}

// Handles the answer to a Publish on the loop's thread: queues the acknowledgement, finds and
// fetches skipped messages, then hands everything to the subscriber in order. The handler is
// copied and called without a lock, so it may take its time without blocking threads that send,
// though no other answer is received until it returns.
void Client::on_publish(const ServiceResponse& response) {
    Decoder d = response.body();
    if (response.type == type_id::ServiceFault) {
        const auto header = decode_response_header(d);
        // Called before the lock is taken, because it locks `state_` itself.
        end_if_session_lost(header.service_result);
        std::lock_guard lock(state_);
        if (header.service_result == status::BadTooManyPublishRequests) {
            // `dispatch` has already removed the refused request, so the size is what the server
            // still holds. With 3 sent and 1 refused the target becomes 2; it does not drop below
            // 1, or notifications would stop.
            publish_target_ = std::max<std::size_t>(publishes_.size(), 1);
        } else {
            // A server that refuses at once would otherwise be asked again on each turn of the
            // loop; this limits it to about two rounds a second.
            publish_hold_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        return;
    }
    if (response.type != type_id::PublishResponse) return;
    const auto publish = decode_publish_response(d);
    if (!d.ok() || publish.header.service_result.is_bad()) return;
    NotificationHandler handler;
    // Messages between the last one handed on and this one were answered
    // into a connection that broke: the server keeps them until they are
    // acknowledged, and they are asked for again, in order, before this one.
    std::vector<std::uint32_t> missing;
    const std::uint32_t sequence = publish.message.sequence_number;
    {
        std::lock_guard lock(state_);
        // Keep-alives carry no data and are not acknowledged. Data messages are, even when the
        // subscription is no longer in the table, so that the server can let go of them.
        if (!publish.message.keep_alive) {
            acknowledgements_.push_back(SubscriptionAcknowledgement{publish.subscription_id, sequence});
        }
        const auto it = subscriptions_.find(publish.subscription_id);
        if (it != subscriptions_.end()) {
            handler = it->second.handler;
            // A keep-alive carries the number the next message will have;
            // numbers wrap to 1 after the largest, which is no gap. They
            // start at 1, so before the first one `last` is 0 and a lost
            // first message (every item's value) is a gap too.
            std::uint32_t& last = it->second.last_sequence;
            // With `last` at 5, a data message numbered 8 leaves 6 and 7 missing and moves `last`
            // to 8. A keep-alive numbered 8 leaves the same two missing but moves `last` only to
            // 7, because message 8 is still to come; one numbered 6 shows no gap.
            if (sequence > last && sequence - last > 1) {
                // Stops at 17 entries, one more than the limit, which is enough to tell that there
                // are too many without listing a gap of perhaps millions.
                for (std::uint32_t k = last + 1; k < sequence && missing.size() <= kMaxRepublished; ++k)
                    missing.push_back(k);
            }
            if (!publish.message.keep_alive)
                last = sequence;
            else if (!missing.empty())
                last = sequence - 1;
        }
    }
    // Reached after `state_` was released: `republish` takes `io_`, and `request` takes `state_`
    // while holding `io_`, so holding them here the other way round could deadlock.
    if (!missing.empty() && handler) {
        bool lost = missing.size() > kMaxRepublished;
        for (const std::uint32_t k : missing) {
            if (lost) break;
            // A number the server does not list as available is gone, so no round trip is spent on
            // asking for it.
            const bool kept = std::find(publish.available_sequence_numbers.begin(),
                                        publish.available_sequence_numbers.end(),
                                        k) != publish.available_sequence_numbers.end();
            auto again = kept ? republish(publish.subscription_id, k) : std::nullopt;
            if (!again) {
                lost = true;
                break;
            }
            {
                // Acknowledged only once it has been received again; until then the server has to
                // keep it.
                std::lock_guard lock(state_);
                acknowledgements_.push_back(SubscriptionAcknowledgement{publish.subscription_id, k});
            }
            handler(*again);
        }
        // What cannot be had again is the owner's to rebuild from current values.
        if (lost) health_->items_not_restored = true;
    }
    // The new message is handed on even after a loss, following whatever could be recovered before
    // it.
    if (handler) handler(publish.message);
}

// Fetches one message again, or gives nothing on whatever failure, which `on_publish` treats as a
// loss. It runs on the loop's thread, so it receives on the channel directly instead of using
// `request`. `io_` stays held for the whole exchange, and other senders wait for up to the request
// time-out.
std::optional<NotificationMessage> Client::republish(std::uint32_t subscription_id, std::uint32_t sequence) {
    RepublishRequest request;
    request.header = header(static_cast<std::uint32_t>(settings_.request_timeout.count()));
    request.subscription_id = subscription_id;
    request.retransmit_sequence_number = sequence;
    std::lock_guard io(io_);
    if (!channel_ || !channel_->is_open()) return std::nullopt;
    request.header.request_handle = channel_->next_request_handle();
    Encoder e;
    encode(e, request);
    // Answers to Publish requests meanwhile are kept by the channel for the loop.
    auto answer = channel_->call(type_id::RepublishRequest, e.bytes(),
                                 std::chrono::steady_clock::now() + settings_.request_timeout);
    last_request_at_ = std::chrono::steady_clock::now();
    if (!answer || answer->type != type_id::RepublishResponse) return std::nullopt;
    Decoder d = answer->body();
    auto response = decode_republish_response(d);
    if (!d.ok() || response.header.service_result.is_bad()) return std::nullopt;
    // Another message than the one asked for would break the order in which the subscriber sees
    // them, so it counts as not received.
    if (response.message.sequence_number != sequence) return std::nullopt;
    response.message.keep_alive = false;
    return std::move(response.message);
}

// Sorts an answer by the table its request id is found in: Publish, keep-alive read or a waiting
// caller. Removing the id under the lock means that each request is answered at most once. Runs
// without `io_`, which `on_publish` may need for `republish`.
void Client::dispatch(std::uint32_t request_id, ServiceResponse response) {
    std::shared_ptr<Pending> pending;
    bool keep_alive = false;
    {
        std::lock_guard lock(state_);
        if (publishes_.erase(request_id) != 0) {
            // handled below, outside the lock
        } else if (keep_alive_reads_.erase(request_id) != 0) {
            keep_alive = true;
        } else if (const auto it = pending_.find(request_id); it != pending_.end()) {
            pending = it->second;
            pending_.erase(it);
            // A ServiceFault can answer a request of whatever kind, so it is accepted beside the
            // expected type and turned into the error it carries. The result is set under
            // `state_`, because the waiting thread tests it under the same lock.
            if (response.type == pending->response_type || response.type == type_id::ServiceFault) {
                if (response.type == type_id::ServiceFault) {
                    Decoder d = response.body();
                    const auto header = decode_response_header(d);
                    pending->result = ua_fail(header.service_result, status_name(header.service_result));
                } else {
                    pending->result = std::move(response);
                }
            } else {
                pending->result = ua_fail(
                    status::BadUnknownResponse,
                    fmt::format("answer of type {} to a request expecting {}", response.type, pending->response_type));
            }
        } else {
            return;  // the answer to a call that gave up waiting
        }
    }
    if (pending) {
        // All are woken because the callers share one condition variable; waking a single one
        // might pick a thread whose answer has not come, and the right one would sleep on.
        wake_.notify_all();
        return;
    }
    if (keep_alive) {
        // Only its fault matters: the state itself is nobody's.
        Decoder d = response.body();
        end_if_session_lost(decode_response_header(d).service_result);
        return;
    }
    on_publish(response);
}

// A new channel, the same session: ActivateSession on it, then a count of the
// monitored items the server kept for each subscription.
bool Client::reactivate(const UaError& cause) {
    fail_pending(cause);
    health_->connected = false;
    UaError last = cause;
    for (int attempt = 0; attempt < settings_.reconnect_limit; ++attempt) {
        // The pause comes before the first attempt too. With a limit of 5, a delay of 2 s and a
        // time-out of 5 s, giving up takes up to about 5 * (2 + 5) = 35 s.
        if (!sleep_unless_stopped(settings_.reconnect_delay)) return false;
        const auto deadline = std::chrono::steady_clock::now() + settings_.request_timeout;
        auto channel = open_channel(settings_, endpoint_, deadline);
        if (!channel) {
            last = channel.error();
            continue;
        }
        if (auto activated = activate(**channel, deadline); !activated) {
            last = activated.error();
            (*channel)->close(deadline);
            continue;
        }
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard lock(state_);
            // The ids are copied so that `state_` is not held during the calls to the server
            // below.
            for (const auto& [id, sub] : subscriptions_) ids.push_back(id);
        }
        std::uint64_t held = 0;
        for (const auto id : ids) {
            auto count = count_items(channel->get(), id, deadline);
            // A failed count adds nothing, so doubt counts as loss: with 120 items expected and
            // answers of 80 and an error, 80 is less than 120 and the owner is told to restore
            // them.
            if (count) held += *count;
        }
        if (!ids.empty() && held < health_->expected_items.load()) health_->items_not_restored = true;
        {
            // Swapped under `io_` because callers may be about to send on `channel_`. Only now,
            // with the session active on it, does the new channel become visible to them.
            std::lock_guard io(io_);
            channel_ = std::move(*channel);
            last_request_at_ = std::chrono::steady_clock::now();
        }
        health_->connected = true;
        return true;
    }
    std::lock_guard lock(state_);
    // The error of the last attempt, or the original cause if none was made. `final_status`
    // reports it, and the loop fails the remaining callers with it.
    final_status_ = last;
    return false;
}

// Each turn does the upkeep of the channel, waits briefly for input, and receives and dispatches
// at most one answer. It is the only place that receives while the client is running, apart from
// `republish` and `reactivate`, which it calls on this same thread.
void Client::run_loop() {
    for (;;) {
        {
            std::lock_guard lock(state_);
            if (stopping_) return;
        }
        int fd = -1;
        bool ready = false;
        std::optional<UaError> broken;
        {
            std::lock_guard io(io_);
            if (!channel_->is_open()) {
                broken = UaError{status::BadSecureChannelClosed, "secure channel is closed"};
            } else if (channel_->renew_due()) {
                if (auto renewed = channel_->renew(std::chrono::steady_clock::now() + settings_.request_timeout);
                    !renewed) {
                    broken = renewed.error();
                }
            }
            if (!broken) {
                send_publishes();
                broken = keep_session_alive();
            }
            if (!broken) {
                fd = channel_->native_handle();
                // Asked with a deadline of now, so it does not wait. The channel may already hold
                // answers set aside during `republish`; `poll` sees only the socket and would miss
                // them.
                ready = channel_->wait_readable(std::chrono::steady_clock::now());
                if (!channel_->is_open()) broken = UaError{status::BadSecureChannelClosed, "secure channel is closed"};
            }
        }
        if (broken) {
            if (!reactivate(*broken)) break;
            continue;
        }
        // Outside the lock, so that callers can send meanwhile.
        pollfd p{fd, POLLIN, 0};
        // At most 50 ms, so that a stop, a new subscription or a due keep-alive is noticed soon
        // even when the server is silent.
        if (!ready && ::poll(&p, 1, 50) <= 0) continue;
        std::optional<std::pair<std::uint32_t, ServiceResponse>> got;
        {
            std::lock_guard io(io_);
            // Looked at again because `io_` was free in between. If nothing is readable, the next
            // turn starts over instead of blocking in the receive below with the lock held.
            if (!channel_->wait_readable(std::chrono::steady_clock::now())) continue;
            // Once something is there, the rest of the answer has to arrive within the request
            // time-out; a failure here is treated as a broken channel.
            auto answer = channel_->receive_response(std::chrono::steady_clock::now() + settings_.request_timeout);
            if (!answer) {
                broken = answer.error();
            } else {
                got = std::move(*answer);
            }
        }
        if (broken) {
            if (!reactivate(*broken)) break;
            continue;
        }
        dispatch(got->first, std::move(got->second));
        {
            std::lock_guard lock(state_);
            if (session_lost_) break;
        }
    }
    {
        std::lock_guard lock(state_);
        // Set before the callers are failed, so that a request started after that is refused at
        // once instead of waiting for a loop that is gone.
        loop_ended_ = true;
    }
    health_->connected = false;
    fail_pending(final_status().value_or(UaError{status::BadSessionClosed, "session ended"}));
}

}  // namespace kelm::opcua
