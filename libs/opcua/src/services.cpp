/*
 * Translates OPC UA channel, discovery, session and Read messages between their structs and the
 * binary wire form. That form carries no field names or tags, so the order of statements in each
 * function is the format itself, and the two halves of a pair must change together. Larger
 * messages call the functions for headers, descriptions, signatures and string lists in place. The
 * decoders hand back a struct even when reading failed and report nothing themselves, so a caller
 * has to ask the Decoder whether it is still ok before using the result. Wire fields without a
 * struct member are written as constants and read only to get past them.
 */
#include "opcua/services.hpp"

namespace kelm::opcua {

namespace {

void text(Encoder& e, const std::optional<std::string>& v) {
    e.optional_text(v);
}

std::optional<std::string> text(Decoder& d) {
    return d.optional_text();
}

void texts(Encoder& e, const std::vector<std::optional<std::string>>& v) {
    e.array(v, [](Encoder& enc, const std::optional<std::string>& s) { enc.optional_text(s); });
}

// The 4 matches the smallest string on the wire, which is its 4-byte length with no characters
// after it.
std::vector<std::optional<std::string>> texts(Decoder& d) {
    return d.array<std::optional<std::string>>([](Decoder& dec) { return dec.optional_text(); }, 4);
}

void signature(Encoder& e, const SignatureData& v) {
    text(e, v.algorithm);
    e.byte_string(v.signature);
}

SignatureData signature(Decoder& d) {
    SignatureData s;
    s.algorithm = text(d);
    s.signature = d.byte_string();
    return s;
}

// SignedSoftwareCertificate arrays: never sent by us, skipped when read.
void skip_software_certificates(Decoder& d) {
    // One certificate entry is two byte strings, each at least a 4-byte length, which gives 8
    // bytes.
    const std::size_t count = d.array_length(8);
    // Checking ok() on each pass ends the loop at the first failed read, so a large count in a
    // truncated message does not keep it spinning.
    for (std::size_t i = 0; i < count && d.ok(); ++i) {
        d.byte_string();
        d.byte_string();
    }
}

}  // namespace

// Diagnostics are read and dropped, because the position in the stream can only move past them by
// decoding each one. It sits outside the unnamed namespace because the subscription decoders call
// it too. An entry can be as short as its single mask byte, hence the 1.
void skip_diagnostics(Decoder& d) {
    const std::size_t count = d.array_length(1);
    for (std::size_t i = 0; i < count && d.ok(); ++i) d.diagnostic_info();
}

// Each request encoder calls this first, since the header leads the message body. The
// authentication token is the one that CreateSessionResponse delivers, and it ties later requests
// to that session.
void encode(Encoder& e, const RequestHeader& v) {
    e.node_id(v.authentication_token);
    e.date_time(v.timestamp);
    e.uint32(v.request_handle);
    e.uint32(v.return_diagnostics);
    text(e, v.audit_entry_id);
    e.uint32(v.timeout_hint);
    e.extension_object(v.additional_header);
}

RequestHeader decode_request_header(Decoder& d) {
    RequestHeader h;
    h.authentication_token = d.node_id();
    h.timestamp = d.date_time();
    h.request_handle = d.uint32();
    h.return_diagnostics = d.uint32();
    h.audit_entry_id = text(d);
    h.timeout_hint = d.uint32();
    h.additional_header = d.extension_object();
    return h;
}

void encode(Encoder& e, const ResponseHeader& v) {
    e.date_time(v.timestamp);
    e.uint32(v.request_handle);
    e.status_code(v.service_result);
    e.diagnostic_info(v.service_diagnostics);
    texts(e, v.string_table);
    e.extension_object(v.additional_header);
}

// service_result tells whether the service as a whole worked. Statuses for single nodes or tokens
// are separate and follow in the results array of the message itself.
ResponseHeader decode_response_header(Decoder& d) {
    ResponseHeader h;
    h.timestamp = d.date_time();
    h.request_handle = d.uint32();
    h.service_result = d.status_code();
    h.service_diagnostics = d.diagnostic_info();
    h.string_table = texts(d);
    h.additional_header = d.extension_object();
    return h;
}

void encode(Encoder& e, const OpenSecureChannelRequest& v) {
    encode(e, v.header);
    e.uint32(v.client_protocol_version);
    e.int32(v.request_type);
    // OPC UA enumerations travel as Int32, whatever the underlying type of the C++ enum is, so
    // they are cast at this border in both directions.
    e.int32(static_cast<std::int32_t>(v.security_mode));
    e.byte_string(v.client_nonce);
    e.uint32(v.requested_lifetime);
}

OpenSecureChannelRequest decode_open_secure_channel_request(Decoder& d) {
    OpenSecureChannelRequest r;
    r.header = decode_request_header(d);
    r.client_protocol_version = d.uint32();
    r.request_type = d.int32();
    r.security_mode = static_cast<MessageSecurityMode>(d.int32());
    r.client_nonce = d.byte_string();
    r.requested_lifetime = d.uint32();
    return r;
}

void encode(Encoder& e, const OpenSecureChannelResponse& v) {
    encode(e, v.header);
    e.uint32(v.server_protocol_version);
    // The security token is a nested structure, but nesting adds no length or marker on the wire.
    // Its four fields therefore simply follow the protocol version.
    e.uint32(v.token.channel_id);
    e.uint32(v.token.token_id);
    e.date_time(v.token.created_at);
    e.uint32(v.token.revised_lifetime);
    e.byte_string(v.server_nonce);
}

OpenSecureChannelResponse decode_open_secure_channel_response(Decoder& d) {
    OpenSecureChannelResponse r;
    r.header = decode_response_header(d);
    r.server_protocol_version = d.uint32();
    r.token.channel_id = d.uint32();
    r.token.token_id = d.uint32();
    r.token.created_at = d.date_time();
    r.token.revised_lifetime = d.uint32();
    r.server_nonce = d.byte_string();
    return r;
}

void encode(Encoder& e, const ApplicationDescription& v) {
    text(e, v.application_uri);
    text(e, v.product_uri);
    e.localized_text(v.application_name);
    e.int32(v.application_type);
    text(e, v.gateway_server_uri);
    text(e, v.discovery_profile_uri);
    texts(e, v.discovery_urls);
}

ApplicationDescription decode_application_description(Decoder& d) {
    ApplicationDescription a;
    a.application_uri = text(d);
    a.product_uri = text(d);
    a.application_name = d.localized_text();
    a.application_type = d.int32();
    a.gateway_server_uri = text(d);
    a.discovery_profile_uri = text(d);
    a.discovery_urls = texts(d);
    return a;
}

void encode(Encoder& e, const UserTokenPolicy& v) {
    text(e, v.policy_id);
    e.int32(static_cast<std::int32_t>(v.token_type));
    text(e, v.issued_token_type);
    text(e, v.issuer_endpoint_url);
    text(e, v.security_policy_uri);
}

namespace {
// Only the endpoint decoder below needs this one, so it stays local, while its encode counterpart
// is visible outside.
UserTokenPolicy decode_user_token_policy(Decoder& d) {
    UserTokenPolicy p;
    p.policy_id = text(d);
    p.token_type = static_cast<UserTokenType>(d.int32());
    p.issued_token_type = text(d);
    p.issuer_endpoint_url = text(d);
    p.security_policy_uri = text(d);
    return p;
}
}  // namespace

void encode(Encoder& e, const EndpointDescription& v) {
    text(e, v.endpoint_url);
    encode(e, v.server);
    e.byte_string(v.server_certificate);
    e.int32(static_cast<std::int32_t>(v.security_mode));
    text(e, v.security_policy_uri);
    // The lambda picks the right overload: encode names many functions and cannot be passed by
    // itself. The decoders have distinct names, so decode_user_token_policy can be handed over
    // directly.
    e.array(v.user_identity_tokens, [](Encoder& enc, const UserTokenPolicy& p) { encode(enc, p); });
    text(e, v.transport_profile_uri);
    e.byte(v.security_level);
}

EndpointDescription decode_endpoint_description(Decoder& d) {
    EndpointDescription x;
    x.endpoint_url = text(d);
    x.server = decode_application_description(d);
    x.server_certificate = d.byte_string();
    x.security_mode = static_cast<MessageSecurityMode>(d.int32());
    x.security_policy_uri = text(d);
    // A policy has four strings and one Int32, at least 4 bytes each, so 20 is the smallest size
    // of an entry.
    x.user_identity_tokens = d.array<UserTokenPolicy>(decode_user_token_policy, 20);
    x.transport_profile_uri = text(d);
    x.security_level = d.byte();
    return x;
}

void encode(Encoder& e, const GetEndpointsRequest& v) {
    encode(e, v.header);
    e.string(std::string_view(v.endpoint_url));
    // A length of -1 is a null array in OPC UA. Both lists are filters, and leaving them null asks
    // for no particular locale or profile.
    e.int32(-1);  // locale ids
    e.int32(-1);  // profile URIs
}

GetEndpointsRequest decode_get_endpoints_request(Decoder& d) {
    GetEndpointsRequest r;
    r.header = decode_request_header(d);
    r.endpoint_url = d.string().str();
    // The locale and profile lists are consumed but not kept. A request that is decoded and
    // encoded again therefore goes out without them.
    texts(d);
    texts(d);
    return r;
}

void encode(Encoder& e, const GetEndpointsResponse& v) {
    encode(e, v.header);
    e.array(v.endpoints, [](Encoder& enc, const EndpointDescription& x) { encode(enc, x); });
}

GetEndpointsResponse decode_get_endpoints_response(Decoder& d) {
    GetEndpointsResponse r;
    r.header = decode_response_header(d);
    r.endpoints = d.array<EndpointDescription>(decode_endpoint_description, 30);
    return r;
}

void encode(Encoder& e, const CreateSessionRequest& v) {
    encode(e, v.header);
    encode(e, v.client_description);
    // server_uri is optional and uses the text helper, while the endpoint URL and session name are
    // plain strings in the struct and are written directly.
    text(e, v.server_uri);
    e.string(std::string_view(v.endpoint_url));
    e.string(std::string_view(v.session_name));
    e.byte_string(v.client_nonce);
    e.byte_string(v.client_certificate);
    e.float64(v.requested_session_timeout);
    e.uint32(v.max_response_message_size);
}

CreateSessionRequest decode_create_session_request(Decoder& d) {
    CreateSessionRequest r;
    r.header = decode_request_header(d);
    r.client_description = decode_application_description(d);
    r.server_uri = text(d);
    r.endpoint_url = d.string().str();
    r.session_name = d.string().str();
    r.client_nonce = d.byte_string();
    r.client_certificate = d.byte_string();
    r.requested_session_timeout = d.float64();
    r.max_response_message_size = d.uint32();
    return r;
}

void encode(Encoder& e, const CreateSessionResponse& v) {
    encode(e, v.header);
    e.node_id(v.session_id);
    e.node_id(v.authentication_token);
    e.float64(v.revised_session_timeout);
    e.byte_string(v.server_nonce);
    e.byte_string(v.server_certificate);
    e.array(v.server_endpoints, [](Encoder& enc, const EndpointDescription& x) { encode(enc, x); });
    // This is a bare array length of 0, an empty list. It has to stay between the endpoints and
    // the signature, where the decoder calls skip_software_certificates.
    e.int32(0);  // software certificates
    signature(e, v.server_signature);
    e.uint32(v.max_request_message_size);
}

CreateSessionResponse decode_create_session_response(Decoder& d) {
    CreateSessionResponse r;
    r.header = decode_response_header(d);
    r.session_id = d.node_id();
    r.authentication_token = d.node_id();
    r.revised_session_timeout = d.float64();
    r.server_nonce = d.byte_string();
    r.server_certificate = d.byte_string();
    r.server_endpoints = d.array<EndpointDescription>(decode_endpoint_description, 30);
    // Certificates that a server does send are stepped over here; without this the signature would
    // be read from the wrong bytes.
    skip_software_certificates(d);
    r.server_signature = signature(d);
    r.max_request_message_size = d.uint32();
    return r;
}

void encode(Encoder& e, const ActivateSessionRequest& v) {
    encode(e, v.header);
    signature(e, v.client_signature);
    e.int32(-1);  // software certificates
    e.int32(-1);  // locale ids
    e.extension_object(v.user_identity_token);
    // The last field is the signature for the user identity token. The anonymous and user name
    // tokens built in this file are not signed, so an empty one goes out.
    signature(e, SignatureData{});
}

ActivateSessionRequest decode_activate_session_request(Decoder& d) {
    ActivateSessionRequest r;
    r.header = decode_request_header(d);
    r.client_signature = signature(d);
    skip_software_certificates(d);
    // These are the locale ids. They are dropped, but must be consumed to reach the identity token
    // behind them.
    texts(d);
    r.user_identity_token = d.extension_object();
    signature(d);
    return r;
}

void encode(Encoder& e, const ActivateSessionResponse& v) {
    encode(e, v.header);
    e.byte_string(v.server_nonce);
    e.array(v.results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    // A null array stands in for the diagnostics, and skip_diagnostics on the reading side
    // accounts for this field.
    e.int32(-1);  // diagnostic infos
}

ActivateSessionResponse decode_activate_session_response(Decoder& d) {
    ActivateSessionResponse r;
    r.header = decode_response_header(d);
    r.server_nonce = d.byte_string();
    r.results = d.array<StatusCode>([](Decoder& dec) { return dec.status_code(); }, 4);
    skip_diagnostics(d);
    return r;
}

void encode(Encoder& e, const ReadRequest& v) {
    encode(e, v.header);
    e.float64(v.max_age);
    e.int32(static_cast<std::int32_t>(v.timestamps));
    e.array(v.nodes, [](Encoder& enc, const ReadValueId& n) {
        // The four fields of a ReadValueId go out in the same order in which decode_read_request
        // takes them back. An absent index_range asks for the whole value rather than part of an
        // array.
        enc.node_id(n.node_id);
        enc.uint32(n.attribute_id);
        enc.optional_text(n.index_range);
        enc.qualified_name(n.data_encoding);
    });
}

ReadRequest decode_read_request(Decoder& d) {
    ReadRequest r;
    r.header = decode_request_header(d);
    r.max_age = d.float64();
    r.timestamps = static_cast<TimestampsToReturn>(d.int32());
    r.nodes = d.array<ReadValueId>(
        [](Decoder& dec) {
            ReadValueId n;
            n.node_id = dec.node_id();
            n.attribute_id = dec.uint32();
            n.index_range = dec.optional_text();
            n.data_encoding = dec.qualified_name();
            return n;
        },
        14);
    return r;
}

void encode(Encoder& e, const ReadResponse& v) {
    encode(e, v.header);
    e.array(v.results, [](Encoder& enc, const DataValue& x) { enc.data_value(x); });
    e.int32(-1);  // diagnostic infos
}

ReadResponse decode_read_response(Decoder& d) {
    ReadResponse r;
    r.header = decode_response_header(d);
    // A result names no node. OPC UA returns results in the order of the request, so the caller
    // pairs them with ReadRequest::nodes by index. A DataValue can shrink to its mask byte alone,
    // hence the minimum of 1.
    r.results = d.array<DataValue>([](Decoder& dec) { return dec.data_value(); }, 1);
    skip_diagnostics(d);
    return r;
}

void encode(Encoder& e, const CloseSessionRequest& v) {
    encode(e, v.header);
    e.boolean(v.delete_subscriptions);
}

CloseSessionRequest decode_close_session_request(Decoder& d) {
    CloseSessionRequest r;
    r.header = decode_request_header(d);
    r.delete_subscriptions = d.boolean();
    return r;
}

// The token is encoded into a buffer of its own because an extension object carries its body as a
// length-prefixed block, labelled with a numeric type id from namespace 0. The policy id should be
// one the chosen endpoint offers in its user_identity_tokens.
ExtensionObject anonymous_identity(const std::string& policy_id) {
    Encoder body;
    body.string(std::string_view(policy_id));
    return ExtensionObject{NodeId{0, type_id::AnonymousIdentityToken}, ExtensionObject::Encoding::binary, body.take()};
}

ExtensionObject user_name_identity(const std::string& policy_id, const std::string& user, const std::string& password) {
    Encoder body;
    body.string(std::string_view(policy_id));
    body.string(std::string_view(user));
    // The password field is a ByteString, not a String, so the characters are viewed as raw bytes.
    // The span only borrows the password's storage for the duration of this call.
    body.byte_string(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    body.int32(-1);  // no encryption algorithm: the password travels as it is
    return ExtensionObject{NodeId{0, type_id::UserNameIdentityToken}, ExtensionObject::Encoding::binary, body.take()};
}

}  // namespace kelm::opcua
