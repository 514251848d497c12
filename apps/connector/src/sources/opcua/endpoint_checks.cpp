/*
 * Checks configured OPC UA endpoints and turns their text settings into node ids, a security
 * policy with its mode, and credentials. The resolve functions return those values, while
 * check_opcua_endpoints calls the same functions and keeps only their errors, so checking and
 * resolving follow one set of rules. Each function stops at the first problem and returns a
 * message naming the endpoint where it can. Nothing here opens a connection or keeps state between
 * calls.
 */
#include "sources/opcua/endpoint_checks.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::sources::opcua {

namespace {

// Tells whether an option that only subscriptions use is present on the endpoint or on one of its
// nodes. The values themselves are judged later, and only in subscribe mode.
bool subscribe_options_set(const OpcuaEndpoint& endpoint) {
    if (endpoint.publishing_interval_ms) return true;
    for (const auto& node : endpoint.nodes) {
        if (node.sampling_interval_ms || node.deadband || node.queue_size) return true;
    }
    return false;
}

bool deadband_in_range(const OpcuaDeadband& deadband) {
    // The finite test is needed because NaN compares false with everything, so an absolute NaN
    // would otherwise pass as not negative.
    if (!std::isfinite(deadband.value) || deadband.value < 0.0) return false;
    // Only a percentage has an upper limit: 150 is accepted as an absolute deadband and refused as
    // a percent one, while exactly 100 percent is allowed.
    return deadband.type != OpcuaDeadbandKind::percent || deadband.value <= 100.0;
}

}  // namespace

// On success the ids stand in the order of endpoint.nodes, so index i in both refers to the same
// node. One bad node fails the whole endpoint.
Result<std::vector<NodeId>> resolve_opcua_nodes(const OpcuaEndpoint& endpoint) {
    // Views into the endpoint's own strings, valid because the endpoint outlives this call and is
    // not changed during it.
    std::set<std::string_view> aliases;
    std::vector<NodeId> ids;
    ids.reserve(endpoint.nodes.size());
    for (const auto& node : endpoint.nodes) {
        if (core::is_blank(node.alias)) {
            return fail(fmt::format("endpoint '{}': node '{}' has an empty alias", endpoint.id, node.node_id));
        }
        // Aliases are compared exactly as written, so two that differ only in case or surrounding
        // spaces count as different.
        if (!aliases.insert(node.alias).second) {
            return fail(fmt::format("endpoint '{}': duplicate node alias '{}'", endpoint.id, node.alias));
        }
        // Surrounding whitespace is dropped for parsing, but the error quotes the configured text
        // as it stands.
        auto id = parse_node_id(core::trim_unicode(node.node_id));
        if (!id) {
            return fail(
                fmt::format(R"(endpoint '{}': invalid node_id "{}" (expected e.g. "ns=2;s=Name" or "ns=3;i=1001"))",
                            endpoint.id, node.node_id));
        }
        ids.push_back(std::move(*id));
    }
    return ids;
}

Result<EndpointSecurity> resolve_endpoint_security(const OpcuaEndpoint& endpoint) {
    EndpointSecurity security;
    const std::string policy_word = normalize_security_word(endpoint.security.value_or(""));
    if (!policy_word.empty()) {
        auto policy = parse_security_policy(policy_word);
        if (!policy) {
            return fail(
                fmt::format("endpoint '{}': unknown security policy \"{}\" (none, basic128rsa15, basic256, "
                            "basic256sha256, aes128sha256rsaoaep, aes256sha256rsapss)",
                            endpoint.id, policy_word));
        }
        security.policy = *policy;
    }
    const std::string mode_word = normalize_security_word(endpoint.security_mode.value_or(""));
    if (mode_word.empty()) {
        // With no mode given, any policy other than none gets the stronger mode: basic256sha256
        // alone means sign and encrypt, not sign.
        security.mode = security.policy == SecurityPolicy::none ? SecurityMode::none : SecurityMode::sign_and_encrypt;
    } else {
        auto mode = parse_security_mode(mode_word);
        if (!mode) {
            return fail(fmt::format("endpoint '{}': security_mode must be none, sign or signandencrypt, got \"{}\"",
                                    endpoint.id, mode_word));
        }
        security.mode = *mode;
    }
    // Both must be none or neither: policy none with mode sign fails, and so does basic256sha256
    // with mode none.
    if ((security.policy == SecurityPolicy::none) != (security.mode == SecurityMode::none)) {
        return fail(fmt::format(
            "endpoint '{}': security policy and security_mode are inconsistent (None policy requires mode none)",
            endpoint.id));
    }
    return security;
}

// An empty optional is a success and means no credentials are configured; an error means the pair
// is incomplete or may not be sent. Presence is what counts, so an empty username still needs a
// password beside it.
Result<std::optional<UserCredentials>> check_endpoint_credentials(const OpcuaEndpoint& endpoint, bool policy_is_none) {
    if (!endpoint.username && !endpoint.password) return std::optional<UserCredentials>{};
    if (!endpoint.username || !endpoint.password) {
        return fail(fmt::format("endpoint '{}': username and password must be set together", endpoint.id));
    }
    if (policy_is_none && !endpoint.allow_insecure_credentials) {
        return fail(
            fmt::format("endpoint '{}': refusing to send a username/password over security policy None (set a "
                        "security policy or allow_insecure_credentials: true)",
                        endpoint.id));
    }
    return std::optional<UserCredentials>{UserCredentials{*endpoint.username, *endpoint.password}};
}

Result<void> check_opcua_endpoints(const OpcuaEndpoint& endpoint) {
    if (core::is_blank(endpoint.id)) return fail("opcua endpoint id must be non-empty");
    const std::string_view url = core::trim_unicode(endpoint.endpoint);
    if (url.size() < 10 || !url.starts_with("opc.tcp://")) {
        return fail(fmt::format("endpoint '{}': endpoint must start with opc.tcp://", endpoint.id));
    }
    if (endpoint.connect_timeout_ms == 0u || endpoint.request_timeout_ms == 0u || endpoint.max_nodes_per_read == 0u) {
        return fail(
            fmt::format("endpoint '{}': connect_timeout_ms, request_timeout_ms and max_nodes_per_read must be non-zero",
                        endpoint.id));
    }
    if (endpoint.nodes.empty()) return fail(fmt::format("endpoint '{}': no nodes configured", endpoint.id));
    auto security = resolve_endpoint_security(endpoint);
    if (!security) return fail(std::move(security.error()));
    // Security has to be resolved first, because whether credentials are allowed depends on the
    // policy.
    auto credentials = check_endpoint_credentials(endpoint, security->policy == SecurityPolicy::none);
    if (!credentials) return fail(std::move(credentials.error()));
    auto nodes = resolve_opcua_nodes(endpoint);
    if (!nodes) return fail(std::move(nodes.error()));
    // Subscription options in another mode are refused instead of ignored, so a forgotten mode
    // setting shows up as an error. The range checks below are then not reached.
    if (endpoint.mode != OpcuaReadMode::subscribe) {
        if (subscribe_options_set(endpoint)) {
            return fail(
                fmt::format("endpoint '{}': publishing_interval_ms, sampling_interval_ms, deadband and "
                            "queue_size require mode: subscribe",
                            endpoint.id));
        }
        return {};
    }
    if (endpoint.publishing_interval_ms == 0u) {
        return fail(fmt::format("endpoint '{}': publishing_interval_ms must be non-zero", endpoint.id));
    }
    for (const auto& node : endpoint.nodes) {
        if (node.queue_size == 0u) {
            return fail(
                fmt::format("endpoint '{}': node '{}': queue_size must be at least 1", endpoint.id, node.alias));
        }
        // A node without a deadband skips this check; the dereference relies on the test before
        // it.
        if (node.deadband && !deadband_in_range(*node.deadband)) {
            return fail(
                fmt::format("endpoint '{}': node '{}': deadband value {} out of range (absolute >= 0, percent 0-100)",
                            endpoint.id, node.alias, node.deadband->value));
        }
    }
    return {};
}

// Ids must be unique within the adapter, compared exactly as written. Each endpoint is checked
// before its id is compared, so its own error is reported ahead of a duplicate. An empty list
// passes.
Result<void> check_opcua_adapter_endpoints(const std::vector<OpcuaEndpoint>& endpoints) {
    std::set<std::string_view> ids;
    for (const auto& endpoint : endpoints) {
        if (auto checked = check_opcua_endpoints(endpoint); !checked) return checked;
        if (!ids.insert(endpoint.id).second) {
            return fail(fmt::format("duplicate opcua endpoint id '{}'", endpoint.id));
        }
    }
    return {};
}

}  // namespace kelm::sources::opcua
