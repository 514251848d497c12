// The service structures the client and the server exchange, with their
// binary encoding ids: secure channel, discovery, session and attribute
// services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/binary.hpp"

namespace kelm::opcua {

// Binary encoding ids (namespace 0) of the structures below.
namespace type_id {
// A ServiceFault can arrive in place of the expected response, so the id has to be looked at
// before a decoder is chosen. Its body is a ResponseHeader alone.
inline constexpr std::uint32_t ServiceFault = 397;
inline constexpr std::uint32_t AnonymousIdentityToken = 321;
inline constexpr std::uint32_t UserNameIdentityToken = 324;
inline constexpr std::uint32_t GetEndpointsRequest = 428;
inline constexpr std::uint32_t GetEndpointsResponse = 431;
inline constexpr std::uint32_t OpenSecureChannelRequest = 446;
inline constexpr std::uint32_t OpenSecureChannelResponse = 449;
inline constexpr std::uint32_t CloseSecureChannelRequest = 452;
inline constexpr std::uint32_t CloseSecureChannelResponse = 455;
inline constexpr std::uint32_t CreateSessionRequest = 461;
inline constexpr std::uint32_t CreateSessionResponse = 464;
inline constexpr std::uint32_t ActivateSessionRequest = 467;
inline constexpr std::uint32_t ActivateSessionResponse = 470;
inline constexpr std::uint32_t CloseSessionRequest = 473;
inline constexpr std::uint32_t CloseSessionResponse = 476;
inline constexpr std::uint32_t ReadRequest = 631;
inline constexpr std::uint32_t ReadResponse = 634;
}  // namespace type_id

// The numbers of these enums are the wire values, sent as Int32, so they must not be renumbered.
enum class MessageSecurityMode : std::int32_t { invalid = 0, none = 1, sign = 2, sign_and_encrypt = 3 };
enum class UserTokenType : std::int32_t { anonymous = 0, user_name = 1, certificate = 2, issued_token = 3 };
enum class TimestampsToReturn : std::int32_t { source = 0, server = 1, both = 2, neither = 3 };

inline constexpr std::uint32_t kAttributeValue = 13;

struct RequestHeader {
    // The token CreateSession handed out, which ties a request to its session; a null id before
    // there is one.
    NodeId authentication_token;
    DateTime timestamp;
    // Chosen by the client and returned in the response header, so that an answer can be matched
    // to its request.
    std::uint32_t request_handle = 0;
    std::uint32_t return_diagnostics = 0;
    std::optional<std::string> audit_entry_id;
    std::uint32_t timeout_hint = 0;
    ExtensionObject additional_header;
};

struct ResponseHeader {
    DateTime timestamp;
    std::uint32_t request_handle = 0;
    // The outcome of the call as a whole. A Read can succeed here while single nodes fail, each
    // with the status in its own DataValue.
    StatusCode service_result;
    DiagnosticInfo service_diagnostics;
    std::vector<std::optional<std::string>> string_table;
    ExtensionObject additional_header;
};

struct ChannelSecurityToken {
    std::uint32_t channel_id = 0;
    // Names the key set that secures a chunk, as in SymmetricSecurity::tokens. A renewal keeps
    // channel_id and brings a new token_id.
    std::uint32_t token_id = 0;
    DateTime created_at;
    // Milliseconds the server granted, which may differ from requested_lifetime; the client has to
    // renew by this value.
    std::uint32_t revised_lifetime = 0;
};

struct OpenSecureChannelRequest {
    RequestHeader header;
    std::uint32_t client_protocol_version = 0;
    std::int32_t request_type = 0;  // 0 issue, 1 renew
    MessageSecurityMode security_mode = MessageSecurityMode::none;
    // With server_nonce the input of derive_keys: each side needs both nonces to get the same
    // local and remote keys.
    ByteString client_nonce;
    std::uint32_t requested_lifetime = 0;
};

struct OpenSecureChannelResponse {
    ResponseHeader header;
    std::uint32_t server_protocol_version = 0;
    ChannelSecurityToken token;
    ByteString server_nonce;
};

struct ApplicationDescription {
    // Optional strings keep null apart from empty, which the binary encoding tells by length: -1
    // for null, 0 for empty.
    std::optional<std::string> application_uri;
    std::optional<std::string> product_uri;
    LocalizedText application_name;
    // The default suits a client describing itself; a server has to set 0 here.
    std::int32_t application_type = 1;  // client
    std::optional<std::string> gateway_server_uri;
    std::optional<std::string> discovery_profile_uri;
    std::vector<std::optional<std::string>> discovery_urls;
};

struct UserTokenPolicy {
    // The client repeats this id in its identity token, which tells the server which of the
    // offered policies the login uses.
    std::optional<std::string> policy_id;
    UserTokenType token_type = UserTokenType::anonymous;
    std::optional<std::string> issued_token_type;
    std::optional<std::string> issuer_endpoint_url;
    // The policy for encrypting the token's secret; when null or empty, the endpoint's own
    // security_policy_uri applies.
    std::optional<std::string> security_policy_uri;
};

struct EndpointDescription {
    std::optional<std::string> endpoint_url;
    ApplicationDescription server;
    ByteString server_certificate;
    // Starts as invalid, not none, so an endpoint whose mode was never filled in does not pass for
    // an unsecured one.
    MessageSecurityMode security_mode = MessageSecurityMode::invalid;
    std::optional<std::string> security_policy_uri;
    std::vector<UserTokenPolicy> user_identity_tokens;
    std::optional<std::string> transport_profile_uri;
    // Ranks the endpoints of one server against each other: higher is better, and the number has
    // no meaning between servers.
    std::uint8_t security_level = 0;
};

struct GetEndpointsRequest {
    RequestHeader header;
    std::string endpoint_url;
};

struct GetEndpointsResponse {
    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
};

struct SignatureData {
    std::optional<std::string> algorithm;
    ByteString signature;
};

struct CreateSessionRequest {
    RequestHeader header;
    ApplicationDescription client_description;
    std::optional<std::string> server_uri;
    std::string endpoint_url;
    std::string session_name;
    ByteString client_nonce;
    ByteString client_certificate;
    // Milliseconds, so one minute; this lies within the default session timeout limits of
    // ServerLimits (10'000 to 3'600'000).
    double requested_session_timeout = 60000;
    std::uint32_t max_response_message_size = 0;
};

struct CreateSessionResponse {
    ResponseHeader header;
    NodeId session_id;
    // Unlike session_id, which may be shown to others, this one is a secret: whoever knows it can
    // name the session in a request header.
    NodeId authentication_token;
    double revised_session_timeout = 0;
    // The client signs this in ActivateSession. Each ActivateSessionResponse brings a new nonce,
    // which replaces it for the next activation.
    ByteString server_nonce;
    ByteString server_certificate;
    std::vector<EndpointDescription> server_endpoints;
    // The server's signature over our certificate and nonce (secured policies).
    SignatureData server_signature;
    std::uint32_t max_request_message_size = 0;
};

struct ActivateSessionRequest {
    RequestHeader header;
    // Our signature over the server's certificate and nonce (secured policies).
    SignatureData client_signature;
    // An AnonymousIdentityToken or UserNameIdentityToken, encoded.
    ExtensionObject user_identity_token;
};

struct ActivateSessionResponse {
    ResponseHeader header;
    ByteString server_nonce;
    std::vector<StatusCode> results;
};

struct ReadValueId {
    NodeId node_id;
    std::uint32_t attribute_id = kAttributeValue;
    // Picks part of an array, for example "1:3" for elements 1 to 3; null reads the whole value.
    std::optional<std::string> index_range;
    QualifiedName data_encoding;
};

struct ReadRequest {
    RequestHeader header;
    double max_age = 0;
    TimestampsToReturn timestamps = TimestampsToReturn::both;
    std::vector<ReadValueId> nodes;
};

struct ReadResponse {
    ResponseHeader header;
    // One entry per requested node in request order; position is the only link, as a DataValue
    // carries no node id.
    std::vector<DataValue> results;
};

struct CloseSessionRequest {
    RequestHeader header;
    bool delete_subscriptions = true;
};

// The binary encoding has neither field names nor tags, so fields must be written in exactly the
// order the matching decoder reads them. Changing one side alone shifts everything after it.
void encode(Encoder& e, const RequestHeader& v);
void encode(Encoder& e, const ResponseHeader& v);
void encode(Encoder& e, const OpenSecureChannelRequest& v);
void encode(Encoder& e, const OpenSecureChannelResponse& v);
void encode(Encoder& e, const ApplicationDescription& v);
void encode(Encoder& e, const UserTokenPolicy& v);
void encode(Encoder& e, const EndpointDescription& v);
void encode(Encoder& e, const GetEndpointsRequest& v);
void encode(Encoder& e, const GetEndpointsResponse& v);
void encode(Encoder& e, const CreateSessionRequest& v);
void encode(Encoder& e, const CreateSessionResponse& v);
void encode(Encoder& e, const ActivateSessionRequest& v);
void encode(Encoder& e, const ActivateSessionResponse& v);
void encode(Encoder& e, const ReadRequest& v);
void encode(Encoder& e, const ReadResponse& v);
void encode(Encoder& e, const CloseSessionRequest& v);

// The decoders start at the structure itself: the type NodeId that encode_message puts first must
// already have been read from `d`.
RequestHeader decode_request_header(Decoder& d);
ResponseHeader decode_response_header(Decoder& d);
OpenSecureChannelRequest decode_open_secure_channel_request(Decoder& d);
OpenSecureChannelResponse decode_open_secure_channel_response(Decoder& d);
ApplicationDescription decode_application_description(Decoder& d);
EndpointDescription decode_endpoint_description(Decoder& d);
GetEndpointsRequest decode_get_endpoints_request(Decoder& d);
GetEndpointsResponse decode_get_endpoints_response(Decoder& d);
CreateSessionRequest decode_create_session_request(Decoder& d);
CreateSessionResponse decode_create_session_response(Decoder& d);
ActivateSessionRequest decode_activate_session_request(Decoder& d);
ActivateSessionResponse decode_activate_session_response(Decoder& d);
ReadRequest decode_read_request(Decoder& d);
ReadResponse decode_read_response(Decoder& d);
CloseSessionRequest decode_close_session_request(Decoder& d);

// Reads past a response's array of DiagnosticInfo, which no caller uses.
void skip_diagnostics(Decoder& d);

// Identity tokens wrapped as the ExtensionObject ActivateSession carries.
ExtensionObject anonymous_identity(const std::string& policy_id);
ExtensionObject user_name_identity(const std::string& policy_id, const std::string& user, const std::string& password);

// A whole service message: the type's NodeId then the structure.
template <class T>
std::vector<std::uint8_t> encode_message(std::uint32_t type, const T& value) {
    Encoder e;
    // Nothing ties `type` to T: the caller must pass the matching id, such as type_id::ReadRequest
    // (631) with a ReadRequest, or the receiver picks the wrong decoder.
    e.node_id(NodeId{0, type});
    // The overload is chosen by T, so a structure sent this way needs its own encode function.
    encode(e, value);
    return e.take();
}

}  // namespace kelm::opcua
