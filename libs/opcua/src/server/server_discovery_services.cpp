/*
 * Answers the two discovery services, GetEndpoints and FindServers, from the server's
 * configuration alone. Both handlers decode the request, return a fault if that failed, and
 * otherwise return the encoded response. The description built by application serves both:
 * FindServers lists it by itself, and endpoints repeats it in every endpoint.
 */
#include "server/server_discovery_services.hpp"

#include <algorithm>

#include "server/server_service_support.hpp"

namespace kelm::opcua::discovery {

namespace msg = server_msg;

namespace {

constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

}  // namespace

ApplicationDescription application(const ServerConfig& config) {
    ApplicationDescription a;
    a.application_uri = config.application_uri;
    a.product_uri = config.product_uri;
    a.application_name.text = config.application_name;
    a.application_type = 0;  // server
    a.discovery_urls = {config.endpoint_url};
    return a;
}

// Gives one description per configured endpoint, each with all the logins: three endpoints and two
// logins make three descriptions with two token policies each. They share one URL and differ in
// security.
std::vector<EndpointDescription> endpoints(const ServerConfig& config) {
    std::vector<EndpointDescription> out;
    for (const auto& ep : config.endpoints) {
        EndpointDescription e;
        e.endpoint_url = config.endpoint_url;
        e.server = application(config);
        // Without a certificate store the field keeps its default.
        if (config.pki) e.server_certificate.bytes = config.pki->certificate();
        e.security_mode = ep.mode;
        e.security_policy_uri = ep.security_policy_uri;
        for (const auto& login : config.logins) {
            UserTokenPolicy p;
            p.policy_id = login.id;
            p.token_type = login.anonymous ? UserTokenType::anonymous : UserTokenType::user_name;
            // An anonymous token carries no secret, so it needs no policy to protect it. A user
            // name token without one here falls back to the endpoint's own policy.
            if (!login.anonymous && !ep.user_token_policy_uri.empty()) p.security_policy_uri = ep.user_token_policy_uri;
            e.user_identity_tokens.push_back(std::move(p));
        }
        e.transport_profile_uri = kTransportProfile;
        // Only the order counts: clients may use it to prefer the stronger endpoint.
        e.security_level = ep.mode == MessageSecurityMode::sign_and_encrypt ? 3
                           : ep.mode == MessageSecurityMode::sign           ? 2
                                                                            : 0;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::uint8_t> get_endpoints(ServiceContext& context, Decoder& d) {
    const auto request = decode_get_endpoints_request(d);
    // The decoder remembers a failure, so one check after the whole request is enough.
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    GetEndpointsResponse response;
    response.header = response_header(request.header);
    response.endpoints = endpoints(context.config);
    return message(type_id::GetEndpointsResponse, response);
}

std::vector<std::uint8_t> find_servers(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_find_servers(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    Encoder e;
    e.node_id(n0(msg::id::FindServersResponse));
    encode(e, response_header(request.header));
    // An empty list asks for every server. Null entries match nothing, and a list without our URI
    // gets an empty array, not a fault.
    const bool wanted = request.server_uris.empty() ||
                        std::any_of(request.server_uris.begin(), request.server_uris.end(),
                                    [&](const auto& uri) { return uri && *uri == context.config.application_uri; });
    std::vector<ApplicationDescription> servers;
    if (wanted) servers.push_back(application(context.config));
    e.array(servers, [](Encoder& enc, const ApplicationDescription& a) { encode(enc, a); });
    return e.take();
}

}  // namespace kelm::opcua::discovery
