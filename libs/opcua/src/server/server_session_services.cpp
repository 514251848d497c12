/*
 * Opens, logs in and ends client sessions. A session is first built with random ids and a nonce
 * and put in the connection's session table; activation then checks the client's signature and
 * login against that same nonce, and success replaces the nonce. Closing answers the Publish
 * requests still waiting before it drops the session. Each handler decodes its request, turns a
 * failed check into a fault, and returns an encoded message. A place in the server's session count
 * is reserved before a session is built and must be given back if building the answer fails.
 */
#include "server/server_session_services.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <string>

#include "server/server_discovery_services.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua::session_services {

namespace {

// Finds the policy by its encryption URI, as the token carries that and not the policy's own URI.
// Where two policies share an encryption URI the first listed wins, which is enough for
// `token_password`: it takes only the padding from the result. Null when no listed policy matches.
const SecurityPolicy* policy_of_encryption(std::string_view algorithm) {
    for (const char* uri : {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"}) {
        const SecurityPolicy* p = find_security_policy(uri);
        if (p != nullptr && p->encryption_uri == algorithm) return p;
    }
    return nullptr;
}

Session new_session(const ServerConfig& config, const CreateSessionRequest& request,
                    const std::vector<std::uint8_t>& client_certificate) {
    Session session;
    // The id and the token are drawn independently, so knowing the session id tells nothing of the
    // token, which is what `SessionTable::find` looks sessions up by.
    session.session_id = NodeId{0, Opaque{random_nonce(16)}};
    session.token = NodeId{0, Opaque{random_nonce(32)}};
    session.name = request.session_name;
    session.nonce = random_nonce(kNonceLength);
    session.client_certificate = client_certificate;
    // NaN would pass through `clamp` unchanged, and no idle time compares greater than NaN, so
    // such a session would never time out; a non-finite request gets the maximum instead. With
    // limits of 10,000 and 3,600,000 ms, a request of 0 becomes 10,000 and infinity 3,600,000. The
    // minimum must not exceed the maximum.
    session.timeout_ms =
        std::clamp(std::isfinite(request.requested_session_timeout) ? request.requested_session_timeout
                                                                    : config.limits.max_session_timeout_ms,
                   config.limits.min_session_timeout_ms, config.limits.max_session_timeout_ms);
    // `find` renews `last_used` at each request, while `created` stays fixed and bounds the time
    // an unactivated session may take to log in.
    session.last_used = Clock::now();
    session.created = session.last_used;
    return session;
}

// On a secured channel the client proves it holds its certificate's key by
// signing our certificate and the nonce we gave it.
bool client_signature_valid(const ServiceContext& context, const Session& session,
                            const ActivateSessionRequest& request) {
    const ChannelSecurity& channel = context.channel;
    // Without a policy the channel has no client certificate to check against. With one,
    // `config.pki` must be set, as it is read below unchecked.
    if (channel.policy == nullptr) return true;
    auto key = crypto::RsaKey::from_certificate(channel.asymmetric.peer_certificate);
    // The order is part of the proof: certificate first, then nonce, byte for byte as the client
    // signed them.
    crypto::Bytes proof = context.config.pki->certificate();
    proof.insert(proof.end(), session.nonce.begin(), session.nonce.end());
    const auto signature = request.client_signature.signature.bytes.value_or(crypto::Bytes{});
    return key && crypto::rsa_verify(*key, channel.policy->asymmetric_signature, proof, signature);
}

// The password of a user name token: in the clear inside an encrypted
// channel, else encrypted for our key with the session's nonce appended.
std::expected<std::string, StatusCode> token_password(const ServiceContext& context, const Session& session,
                                                      const std::vector<std::uint8_t>& secret,
                                                      const std::string& algorithm) {
    std::string password;
    if (algorithm.empty()) {
        // An unencrypted password is taken only if the channel itself encrypts; one that merely
        // signs would have carried it readable.
        if (context.channel.mode != MessageSecurityMode::sign_and_encrypt) {
            return std::unexpected(status::BadIdentityTokenInvalid);
        }
        password.assign(secret.begin(), secret.end());
        return password;
    }
    const SecurityPolicy* p = policy_of_encryption(algorithm);
    if (p == nullptr || !context.config.pki) return std::unexpected(status::BadIdentityTokenInvalid);
    // Refused unopened: a client that has not logged in must not buy a
    // private-key operation per block of its choosing.
    if (secret.size() > kMaxAsymmetricBlocks * context.config.pki->key().size())
        return std::unexpected(status::BadIdentityTokenInvalid);
    auto plain = crypto::rsa_decrypt(context.config.pki->key(), p->asymmetric_padding, secret);
    // The plaintext opens with a four-byte length; this check also keeps `size() - 4` below from
    // wrapping around.
    if (!plain || plain->size() < 4) return std::unexpected(status::BadIdentityTokenInvalid);
    Decoder pd(*plain);
    const std::uint32_t length = pd.uint32();
    // The length counts password and nonce but not its own four bytes. With a 32-byte nonce, a
    // six-letter password gives 38 and needs at least 42 bytes of plaintext. The first test keeps
    // `subspan` inside the plaintext, the second keeps the nonce's offset, here 38 - 32 = 6, from
    // going below zero.
    if (length > plain->size() - 4 || length < session.nonce.size()) {
        return std::unexpected(status::BadIdentityTokenInvalid);
    }
    const auto body = std::span<const std::uint8_t>(*plain).subspan(4, length);
    const auto nonce = body.subspan(body.size() - session.nonce.size());
    // The nonce ties the secret to this session and to this activation: one encrypted for another
    // session, or before the last successful activation, does not match.
    if (!std::equal(nonce.begin(), nonce.end(), session.nonce.begin())) {
        return std::unexpected(status::BadIdentityTokenInvalid);
    }
    password.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(session.nonce.size()));
    return password;
}

StatusCode user_name_login(const ServiceContext& context, const Session& session, const ExtensionObject& token) {
    Decoder t(token.body);
    t.optional_text();  // policy id: every endpoint takes every login
    const std::string user = t.string().str();
    const auto secret = t.byte_string().bytes.value_or(std::vector<std::uint8_t>{});
    const std::string algorithm = t.string().str();
    // Checked once after all the reads, and before any of the fields is used.
    if (!t.ok()) return status::BadIdentityTokenInvalid;
    auto password = token_password(context, session, secret, algorithm);
    if (!password) return password.error();
    bool accepted = false;
    for (const auto& l : context.config.logins) {
        if (l.anonymous) continue;
        // Every password is compared, so the time taken does not tell which user exists.
        const bool match = secrets_equal(l.password, *password) && l.user == user;
        if (match) accepted = true;
    }
    // An unknown user and a wrong password get the same code, so the answer does not tell them
    // apart either.
    return accepted ? status::Good : status::BadUserAccessDenied;
}

// Whether the identity token names a login of this server.
StatusCode login(const ServiceContext& context, const Session& session, const ExtensionObject& token) {
    // A token without a body counts as anonymous. A type id that is not numeric gives kind 0,
    // which falls through to the invalid-token answer.
    const auto* token_type = std::get_if<std::uint32_t>(&token.type_id.identifier);
    const std::uint32_t kind = token.encoding == ExtensionObject::Encoding::none ? type_id::AnonymousIdentityToken
                               : token_type != nullptr                           ? *token_type
                                                                                 : 0;
    if (kind == type_id::AnonymousIdentityToken) {
        const bool offered = std::any_of(context.config.logins.begin(), context.config.logins.end(),
                                         [](const ServerLogin& l) { return l.anonymous; });
        return offered ? status::Good : status::BadIdentityTokenRejected;
    }
    if (kind == type_id::UserNameIdentityToken) return user_name_login(context, session, token);
    return status::BadIdentityTokenInvalid;
}

}  // namespace

std::vector<std::uint8_t> create_session(ServiceContext& context, Decoder& d) {
    const auto request = decode_create_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    const ChannelSecurity& channel = context.channel;
    // `value_or` returns a temporary; binding it to a const reference keeps it alive to the end of
    // the function. An absent field reads as empty.
    const auto& client_nonce = request.client_nonce.bytes.value_or(std::vector<std::uint8_t>{});
    const auto& client_certificate = request.client_certificate.bytes.value_or(std::vector<std::uint8_t>{});
    if (channel.policy != nullptr) {
        if (client_nonce.size() < kNonceLength) return fault(request.header, status::BadNonceInvalid);
        // The session must belong to the same application as the channel, so the two certificates
        // have to be identical byte for byte.
        if (client_certificate != channel.asymmetric.peer_certificate) {
            return fault(request.header, status::BadCertificateInvalid);
        }
    }
    // One connection holding many sessions it never logs in to would take
    // the places of every other client.
    context.sessions.close_unactivated();
    // Comes after the clean-up above, so that the places just freed can be taken again. From here
    // on, a return without `add` must call `release`, or the place stays lost to the server.
    if (!context.sessions.reserve()) return fault(request.header, status::BadTooManySessions);

    Session session = new_session(context.config, request, client_certificate);
    CreateSessionResponse response;
    response.header = response_header(request.header);
    response.session_id = session.session_id;
    response.authentication_token = session.token;
    response.revised_session_timeout = session.timeout_ms;
    response.server_nonce.bytes = session.nonce;
    if (context.config.pki) response.server_certificate.bytes = context.config.pki->certificate();
    response.server_endpoints = discovery::endpoints(context.config);
    if (channel.policy != nullptr) {
        // Our proof of holding the certificate's key: the client's certificate and nonce, signed.
        crypto::Bytes proof = client_certificate;
        proof.insert(proof.end(), client_nonce.begin(), client_nonce.end());
        auto signature = crypto::rsa_sign(context.config.pki->key(), channel.policy->asymmetric_signature, proof);
        if (!signature) {
            context.sessions.release();
            return fault(request.header, status::BadInternalError);
        }
        response.server_signature.algorithm = std::string(channel.policy->signature_uri);
        response.server_signature.signature.bytes = std::move(*signature);
    }
    response.max_request_message_size = context.config.transport.max_message_size;
    // Moved in last: the response already holds its own copies of the id, token and nonce.
    context.sessions.add(std::move(session));
    return message(type_id::CreateSessionResponse, response);
}

std::vector<std::uint8_t> activate_session(ServiceContext& context, Decoder& d) {
    const auto request = decode_activate_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    // `false` because the session is normally not active yet. An active one may be activated
    // again, and a refusal then leaves it active.
    Session* session = context.sessions.find(request.header, error, false);
    if (session == nullptr) return fault(request.header, error);
    // Checked before the login, so a bad signature costs no password decryption and does not count
    // as a failed login.
    if (!client_signature_valid(context, *session, request)) {
        return fault(request.header, status::BadApplicationSignatureInvalid);
    }
    if (const StatusCode refused = login(context, *session, request.user_identity_token); refused.is_bad()) {
        context.sessions.note_failed_login();
        return fault(request.header, refused);
    }
    session->activated = true;
    // The client must sign this new nonce at its next activation; the old signature and encrypted
    // password no longer fit.
    session->nonce = random_nonce(kNonceLength);
    ActivateSessionResponse response;
    response.header = response_header(request.header);
    response.server_nonce.bytes = session->nonce;
    return message(type_id::ActivateSessionResponse, response);
}

std::vector<std::uint8_t> close_session(ServiceContext& context, Decoder& d) {
    const auto request = decode_close_session_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error, false);
    if (session == nullptr) return fault(request.header, error);
    // Publish requests still waiting get their answer now.
    for (const auto& p : session->publishes) refuse_publish(context.outbox, p, status::BadSessionClosed);
    // Destroys the session along with its Publish list, so `session` must not be used after this.
    context.sessions.close(session->token);
    Encoder e;
    e.node_id(n0(type_id::CloseSessionResponse));
    encode(e, response_header(request.header));
    return e.take();
}

}  // namespace kelm::opcua::session_services
