// The discovery and session services of a connection: GetEndpoints,
// FindServers, CreateSession, ActivateSession and CloseSession.
#include <algorithm>

#include <fmt/format.h>

#include "opcua/status.hpp"
#include "server/server_connection.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua {

namespace msg = server_msg;

namespace {

constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

const SecurityPolicy* policy_of_encryption(std::string_view algorithm) {
    for (const char* uri : {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"}) {
        const SecurityPolicy* p = find_security_policy(uri);
        if (p != nullptr && p->encryption_uri == algorithm) return p;
    }
    return nullptr;
}

}  // namespace

// ---- discovery

ApplicationDescription Connection::application() const {
    ApplicationDescription a;
    a.application_uri = config_.application_uri;
    a.product_uri = config_.product_uri;
    a.application_name.text = config_.application_name;
    a.application_type = 0;  // server
    a.discovery_urls = {config_.endpoint_url};
    return a;
}

std::vector<EndpointDescription> Connection::endpoints() const {
    std::vector<EndpointDescription> out;
    for (const auto& ep : config_.endpoints) {
        EndpointDescription e;
        e.endpoint_url = config_.endpoint_url;
        e.server = application();
        if (config_.pki) e.server_certificate.bytes = config_.pki->certificate();
        e.security_mode = ep.mode;
        e.security_policy_uri = ep.security_policy_uri;
        for (const auto& login : config_.logins) {
            UserTokenPolicy p;
            p.policy_id = login.id;
            p.token_type = login.anonymous ? UserTokenType::anonymous : UserTokenType::user_name;
            if (!login.anonymous && !ep.user_token_policy_uri.empty()) p.security_policy_uri = ep.user_token_policy_uri;
            e.user_identity_tokens.push_back(std::move(p));
        }
        e.transport_profile_uri = kTransportProfile;
        e.security_level = ep.mode == MessageSecurityMode::sign_and_encrypt ? 3
                           : ep.mode == MessageSecurityMode::sign           ? 2
                                                                            : 0;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::uint8_t> Connection::get_endpoints(Decoder& d) {
    const auto request = decode_get_endpoints_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    GetEndpointsResponse response;
    response.header = response_header(request.header);
    response.endpoints = endpoints();
    return message(type_id::GetEndpointsResponse, response);
}

std::vector<std::uint8_t> Connection::find_servers(Decoder& d) {
    const auto request = msg::decode_find_servers(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    Encoder e;
    e.node_id(n0(msg::id::FindServersResponse));
    encode(e, response_header(request.header));
    const bool wanted = request.server_uris.empty() ||
                        std::any_of(request.server_uris.begin(), request.server_uris.end(),
                                    [&](const auto& uri) { return uri && *uri == config_.application_uri; });
    std::vector<ApplicationDescription> servers;
    if (wanted) servers.push_back(application());
    e.array(servers, [](Encoder& enc, const ApplicationDescription& a) { encode(enc, a); });
    return e.take();
}

// ---- sessions

Session* Connection::session_for(const RequestHeader& header, StatusCode& error, bool need_active) {
    auto it = sessions_.find(node_id_text(header.authentication_token));
    if (header.authentication_token.is_null() || it == sessions_.end()) {
        error = status::BadSessionIdInvalid;
        return nullptr;
    }
    if (need_active && !it->second.activated) {
        error = status::BadSessionNotActivated;
        return nullptr;
    }
    it->second.last_used = Clock::now();
    return &it->second;
}

void Connection::publish_session_count() {
    DataValue v;
    v.value = Variant::scalar(server_.sessions_.load());
    v.status = StatusCode{};
    v.source_timestamp = now_utc();
    v.server_timestamp = v.source_timestamp;
    space_.write_value(n0(ns0::CurrentSessionCount), std::move(v));
}

void Connection::close_session(const NodeId& token) {
    if (sessions_.erase(node_id_text(token)) > 0) {
        server_.sessions_.fetch_sub(1);
        publish_session_count();
    }
}

std::vector<std::uint8_t> Connection::create_session(Decoder& d) {
    const auto request = decode_create_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    const auto& client_nonce = request.client_nonce.bytes.value_or(std::vector<std::uint8_t>{});
    const auto& client_certificate = request.client_certificate.bytes.value_or(std::vector<std::uint8_t>{});
    if (policy_ != nullptr) {
        if (client_nonce.size() < kNonceLength) return fault(request.header, status::BadNonceInvalid);
        if (client_certificate != asymmetric_.peer_certificate) {
            return fault(request.header, status::BadCertificateInvalid);
        }
    }
    std::uint32_t count = server_.sessions_.load();
    do {
        if (count >= config_.limits.max_sessions) return fault(request.header, status::BadTooManySessions);
    } while (!server_.sessions_.compare_exchange_weak(count, count + 1));

    Session session;
    session.session_id = NodeId{0, Opaque{random_nonce(16)}};
    session.token = NodeId{0, Opaque{random_nonce(32)}};
    session.name = request.session_name;
    session.nonce = random_nonce(kNonceLength);
    session.client_certificate = client_certificate;
    session.timeout_ms =
        std::clamp(std::isfinite(request.requested_session_timeout) ? request.requested_session_timeout
                                                                    : config_.limits.max_session_timeout_ms,
                   config_.limits.min_session_timeout_ms, config_.limits.max_session_timeout_ms);
    session.last_used = Clock::now();

    CreateSessionResponse response;
    response.header = response_header(request.header);
    response.session_id = session.session_id;
    response.authentication_token = session.token;
    response.revised_session_timeout = session.timeout_ms;
    response.server_nonce.bytes = session.nonce;
    if (config_.pki) response.server_certificate.bytes = config_.pki->certificate();
    response.server_endpoints = endpoints();
    if (policy_ != nullptr) {
        crypto::Bytes proof = client_certificate;
        proof.insert(proof.end(), client_nonce.begin(), client_nonce.end());
        auto signature = crypto::rsa_sign(config_.pki->key(), policy_->asymmetric_signature, proof);
        if (!signature) {
            server_.sessions_.fetch_sub(1);
            return fault(request.header, status::BadInternalError);
        }
        response.server_signature.algorithm = std::string(policy_->signature_uri);
        response.server_signature.signature.bytes = std::move(*signature);
    }
    response.max_request_message_size = config_.transport.max_message_size;
    sessions_.emplace(node_id_text(session.token), std::move(session));
    publish_session_count();
    return message(type_id::CreateSessionResponse, response);
}

std::vector<std::uint8_t> Connection::activate_session(Decoder& d) {
    const auto request = decode_activate_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error, false);
    if (session == nullptr) return fault(request.header, error);
    if (policy_ != nullptr) {
        auto key = crypto::RsaKey::from_certificate(asymmetric_.peer_certificate);
        crypto::Bytes proof = config_.pki->certificate();
        proof.insert(proof.end(), session->nonce.begin(), session->nonce.end());
        const auto signature = request.client_signature.signature.bytes.value_or(crypto::Bytes{});
        if (!key || !crypto::rsa_verify(*key, policy_->asymmetric_signature, proof, signature)) {
            return fault(request.header, status::BadApplicationSignatureInvalid);
        }
    }
    const ExtensionObject& token = request.user_identity_token;
    const ServerLogin* login = nullptr;
    Decoder t(token.body);
    const auto* token_type = std::get_if<std::uint32_t>(&token.type_id.identifier);
    const std::uint32_t kind = token.encoding == ExtensionObject::Encoding::none ? type_id::AnonymousIdentityToken
                               : token_type != nullptr                           ? *token_type
                                                                                 : 0;
    if (kind == type_id::AnonymousIdentityToken) {
        for (const auto& l : config_.logins) {
            if (l.anonymous) login = &l;
        }
        if (login == nullptr) return fault(request.header, status::BadIdentityTokenRejected);
    } else if (kind == type_id::UserNameIdentityToken) {
        t.optional_text();  // policy id: every endpoint takes every login
        const std::string user = t.string().str();
        const auto secret = t.byte_string().bytes.value_or(std::vector<std::uint8_t>{});
        const std::string algorithm = t.string().str();
        if (!t.ok()) return fault(request.header, status::BadIdentityTokenInvalid);
        std::string password;
        if (algorithm.empty()) {
            // A password in the clear only inside an encrypted channel.
            if (mode_ != MessageSecurityMode::sign_and_encrypt) {
                return fault(request.header, status::BadIdentityTokenInvalid);
            }
            password.assign(secret.begin(), secret.end());
        } else {
            const SecurityPolicy* p = policy_of_encryption(algorithm);
            if (p == nullptr || !config_.pki) return fault(request.header, status::BadIdentityTokenInvalid);
            auto plain = crypto::rsa_decrypt(config_.pki->key(), p->asymmetric_padding, secret);
            if (!plain || plain->size() < 4) return fault(request.header, status::BadIdentityTokenInvalid);
            Decoder pd(*plain);
            const std::uint32_t length = pd.uint32();
            if (length > plain->size() - 4 || length < session->nonce.size()) {
                return fault(request.header, status::BadIdentityTokenInvalid);
            }
            const auto body = std::span<const std::uint8_t>(*plain).subspan(4, length);
            const auto nonce = body.subspan(body.size() - session->nonce.size());
            if (!std::equal(nonce.begin(), nonce.end(), session->nonce.begin())) {
                return fault(request.header, status::BadIdentityTokenInvalid);
            }
            password.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(session->nonce.size()));
        }
        bool accepted = false;
        for (const auto& l : config_.logins) {
            if (l.anonymous) continue;
            // Every password is compared, so the time taken does not tell which user exists.
            const bool match = secrets_equal(l.password, password) && l.user == user;
            if (match && !accepted) {
                accepted = true;
                login = &l;
            }
        }
        if (!accepted) return fault(request.header, status::BadUserAccessDenied);
    } else {
        return fault(request.header, status::BadIdentityTokenInvalid);
    }
    session->activated = true;
    session->nonce = random_nonce(kNonceLength);
    ActivateSessionResponse response;
    response.header = response_header(request.header);
    response.server_nonce.bytes = session->nonce;
    return message(type_id::ActivateSessionResponse, response);
}

std::vector<std::uint8_t> Connection::close_session(Decoder& d) {
    const auto request = decode_close_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error, false);
    if (session == nullptr) return fault(request.header, error);
    // Publish requests still waiting get their answer now.
    for (const auto& p : session->publishes) {
        RequestHeader h;
        h.request_handle = p.request_handle;
        outbox_.push_back(Outgoing{p.request_id, fault(h, status::BadSessionClosed)});
    }
    close_session(session->token);
    Encoder e;
    e.node_id(n0(type_id::CloseSessionResponse));
    encode(e, response_header(request.header));
    return e.take();
}

}  // namespace kelm::opcua
