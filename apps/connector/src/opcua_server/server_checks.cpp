/*
 * Turns the text settings of the OPC UA server into typed values and refuses a configuration with
 * an error that names the offending setting. The parsers for endpoint, policies and modes do the
 * reading, and the two larger checks build on them: one applies the plain rules, the other weighs
 * host, policies and login together. Each of the two parses the configuration anew, so they share
 * no state and can be called alone. check_opcua_server_config runs them in order, rules first,
 * because the exposure check looks at neither the modes nor the user list.
 */
#include "opcua_server/server_checks.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "sources/opcua/security_words.hpp"

namespace kelm::opcua_server {

namespace {

// `text` is what follows the colon, while `endpoint` only serves the message. One leading '+' is
// dropped because from_chars does not take it: "+0" gives port 0, but "++1" still fails the digit
// test.
Result<EndpointHostPort> port_of(const std::string& endpoint, std::string_view text, std::string host) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t port = 0;
    // Rules out an empty text and any sign left over, so "" and "-1" are bad ports.
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The 16-bit target makes from_chars report 65536 as out of range, so no separate limit is
    // needed.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!all_digits || ec != std::errc{} || end != digits.data() + digits.size()) {
        return fail(fmt::format("opcua_server.endpoint '{}': bad port '{}'", endpoint, text));
    }
    return EndpointHostPort{std::move(host), port};
}

bool is_ipv4_loopback(std::string_view host) {
    // a.b.c.d with four decimal octets, the first 127.
    int parts = 0;
    std::size_t start = 0;
    unsigned first = 0;
    while (true) {
        // find gives npos after the last dot; min turns that into the end of the text, which
        // closes the last part and later ends the loop.
        const auto dot = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, dot - start);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The end test refuses parts such as "1x", where from_chars would stop early and still
        // succeed.
        if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() || value > 255) {
            return false;
        }
        if (parts == 0) first = value;
        ++parts;
        // Must come before `start` moves on. After a trailing dot the loop runs once more, finds
        // an empty part and refuses the host.
        if (dot == host.size()) break;
        start = dot + 1;
    }
    return parts == 4 && first == 127;
}

// Takes brackets of either kind off both ends without asking that they pair up.
std::string with_brackets_stripped(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return std::string(host);
}

// The trust store's folder as the settings name it: `pki_dir` when not
// blank, else the folder the server creates under its data directory.
std::string trusted_folder(const OpcuaServerConfig& server) {
    std::string_view dir = "opcua-server-pki";
    if (server.pki_dir && !core::trim_unicode(*server.pki_dir).empty()) dir = core::trim_unicode(*server.pki_dir);
    // Joining as a path adds a separator only where one is lacking, so "pki" and "pki/" both give
    // "pki/trusted".
    return (std::filesystem::path(std::string(dir)) / "trusted").string();
}

}  // namespace

Result<EndpointHostPort> opcua_server_endpoint_url(const std::string& endpoint) {
    const std::string_view text = core::trim_unicode(endpoint);
    if (!text.starts_with("opc.tcp://")) {
        return fail(fmt::format("opcua_server.endpoint '{}' must start with opc.tcp://", endpoint));
    }
    std::string_view authority = text.substr(10);
    // Without a slash find gives npos, and substr then keeps the whole text.
    authority = authority.substr(0, authority.find('/'));
    const auto no_host = [&] { return fail(fmt::format("opcua_server.endpoint '{}' has no host", endpoint)); };
    if (authority.empty()) return no_host();
    // Bracketed hosts go first, since the search for the last colon below would cut inside the
    // address of "[::1]".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail(fmt::format("opcua_server.endpoint '{}': unterminated [IPv6] host", endpoint));
        }
        std::string host(authority.substr(1, close - 1));
        if (host.empty()) return no_host();
        const auto after = authority.substr(close + 1);
        if (after.starts_with(':')) return port_of(endpoint, after.substr(1), std::move(host));
        return EndpointHostPort{std::move(host), 4840};
    }
    // The last colon counts, so an IPv6 address without brackets keeps its own: "::1:4840" splits
    // into "::1" and 4840.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return EndpointHostPort{std::string(authority), 4840};
    if (colon == 0) return no_host();
    return port_of(endpoint, authority.substr(colon + 1), std::string(authority.substr(0, colon)));
}

// Compares the text only and resolves no names. Any spelling not listed here counts as
// non-loopback, which puts the host under the stricter exposure rules.
bool is_loopback_host(std::string_view host) {
    const std::string bare = with_brackets_stripped(host);
    if (core::eq_ignore_ascii_case(bare, "localhost") || bare == "::1") return true;
    if (is_ipv4_loopback(bare)) return true;
    const std::string lower = core::ascii_lower(bare);
    return lower.starts_with("::ffff:") && is_ipv4_loopback(std::string_view(lower).substr(7));
}

// Stops at the first unknown entry and quotes it as written, not in its normalized form.
Result<std::vector<ServerSecurityPolicy>> parse_security_policies(const std::vector<std::string>& entries) {
    std::vector<ServerSecurityPolicy> policies;
    for (const auto& entry : entries) {
        const std::string word = sources::opcua::normalize_security_word(entry);
        ServerSecurityPolicy policy;
        if (word == "none") {
            policy = ServerSecurityPolicy::none;
        } else if (word == "basic256sha256") {
            policy = ServerSecurityPolicy::basic256sha256;
        } else if (word == "aes128sha256rsaoaep") {
            policy = ServerSecurityPolicy::aes128sha256rsaoaep;
        } else if (word == "aes256sha256rsapss") {
            policy = ServerSecurityPolicy::aes256sha256rsapss;
        } else {
            return fail(
                fmt::format("opcua_server.security_policies: unknown policy '{}' (use Basic256Sha256, "
                            "Aes128Sha256RsaOaep, Aes256Sha256RsaPss or None; the deprecated Basic128Rsa15 / "
                            "Basic256 are not offered)",
                            entry));
        }
        // Compares the parsed values, so two spellings of one policy count once and the first
        // position is kept.
        if (std::find(policies.begin(), policies.end(), policy) == policies.end()) policies.push_back(policy);
    }
    // Unknown entries have already failed above, so this is reached only with an empty list.
    if (policies.empty()) return fail("opcua_server.security_policies is empty (list at least one policy)");
    return policies;
}

// Works like the policy parser, except that an empty list succeeds: a server offering only None
// needs no mode. validate_server_settings decides whether the list may be empty.
Result<std::vector<ServerSecurityMode>> parse_security_modes(const std::vector<std::string>& entries) {
    std::vector<ServerSecurityMode> modes;
    for (const auto& entry : entries) {
        const std::string word = sources::opcua::normalize_security_word(entry);
        ServerSecurityMode mode;
        if (word == "sign") {
            mode = ServerSecurityMode::sign;
        } else if (word == "signandencrypt") {
            mode = ServerSecurityMode::sign_and_encrypt;
        } else {
            return fail(
                fmt::format("opcua_server.security_modes: unknown mode '{}' (use Sign or SignAndEncrypt)", entry));
        }
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
    }
    return modes;
}

// The order of the checks decides which message an operator with several mistakes sees first.
Result<void> validate_server_settings(const opcua_server::OpcuaServerConfig& server) {
    // Only the error matters here; the parsed host and port are dropped.
    if (auto endpoint = opcua_server_endpoint_url(server.endpoint); !endpoint) return fail(std::move(endpoint.error()));
    auto policies = parse_security_policies(server.security_policies);
    if (!policies) return fail(std::move(policies.error()));
    auto modes = parse_security_modes(server.security_modes);
    if (!modes) return fail(std::move(modes.error()));
    // One policy other than None is enough to require a mode.
    const bool secured = std::any_of(policies->begin(), policies->end(),
                                     [](ServerSecurityPolicy p) { return p != ServerSecurityPolicy::none; });
    if (secured && modes->empty()) return fail("opcua_server.security_modes is empty but a secured policy is listed");
    if (core::is_blank(server.application_name)) return fail("opcua_server.application_name must not be empty");
    if (core::is_blank(server.namespace_uri)) return fail("opcua_server.namespace_uri must not be empty");
    if (!server.anonymous && server.users.empty()) {
        return fail("opcua_server needs a way to log in: set `anonymous: true` or list `users`");
    }
    // The views point into `server.users`, which outlives the set. Names are compared exactly, so
    // "scada" and "scada " are two users.
    std::set<std::string_view> names;
    for (const auto& user : server.users) {
        if (core::is_blank(user.name)) return fail("opcua_server.users: a user has an empty name");
        // Unlike the name, a password of spaces passes; only an empty one is refused.
        if (user.password.empty()) {
            return fail(fmt::format("opcua_server.users: user '{}' has an empty password", user.name));
        }
        if (!names.insert(user.name).second) {
            return fail(fmt::format("opcua_server.users: duplicate user '{}'", user.name));
        }
    }
    if (server.max_devices == 0) return fail("opcua_server.max_devices must be >= 1");
    if (server.max_metadata_per_device == 0) return fail("opcua_server.max_metadata_per_device must be >= 1");
    if (server.max_sessions == 0) return fail("opcua_server.max_sessions must be >= 1");
    return {};
}

// Refusal takes a non-loopback host, anonymous access and no allow_insecure, together with either
// policy None or blind trust in client certificates. With anonymous access off, the same settings
// lead to warnings at most.
Result<std::vector<std::string>> check_server_exposure(const opcua_server::OpcuaServerConfig& server) {
    auto endpoint = opcua_server_endpoint_url(server.endpoint);
    if (!endpoint) return fail(std::move(endpoint.error()));
    auto policies = parse_security_policies(server.security_policies);
    if (!policies) return fail(std::move(policies.error()));
    const bool loopback = is_loopback_host(endpoint->host);
    const bool none_listed =
        std::find(policies->begin(), policies->end(), ServerSecurityPolicy::none) != policies->end();
    const std::string& shown = server.endpoint;
    if (!loopback && !server.allow_insecure && server.anonymous) {
        // Tested before the certificate trust, so this message wins when both apply.
        if (none_listed) {
            return fail(fmt::format(
                "opcua_server: security policy None with anonymous access on non-loopback endpoint '{}' would serve "
                "every tag unauthenticated and unencrypted to the network; bind 127.0.0.1, drop `None` from "
                "security_policies, or set allow_insecure: true",
                shown));
        }
        if (server.trust_client_certs) {
            return fail(fmt::format(
                "opcua_server: trust_client_certs with anonymous access on non-loopback endpoint '{}' lets any client "
                "with a self-made certificate read every tag; list the client certificates in {} instead, or set "
                "allow_insecure: true",
                shown, trusted_folder(server)));
        }
    }
    // Filled in a fixed order: policy None, anonymous access, certificate trust.
    std::vector<std::string> warnings;
    if (none_listed && loopback) {
        warnings.emplace_back("OPC-UA server offers security policy None (no signing, no encryption); loopback only");
    }
    if (none_listed && !loopback) {
        warnings.push_back(
            fmt::format("OPC-UA server offers security policy None on non-loopback endpoint '{}' "
                        "(allow_insecure: true): traffic is not protected",
                        shown));
    }
    // Reached without allow_insecure too, when neither None nor trust_client_certs is set.
    if (server.anonymous && !loopback) {
        warnings.push_back(fmt::format("OPC-UA server accepts ANONYMOUS clients on non-loopback endpoint '{}'", shown));
    }
    // Given on loopback as well, since the host plays no part in it.
    if (server.trust_client_certs) {
        warnings.emplace_back("OPC-UA server trusts every client certificate (trust_client_certs: true)");
    }
    return warnings;
}

Result<void> check_opcua_server_config(const std::optional<OpcuaServerConfig>& server) {
    if (!server || !server->enabled) return {};
    // Both sides are Result<void>, so the failure is returned as it is; the exposure result holds
    // a list and only its error can be passed on.
    if (auto valid = validate_server_settings(*server); !valid) return valid;
    if (auto exposure = check_server_exposure(*server); !exposure) return fail(std::move(exposure.error()));
    return {};
}

}  // namespace kelm::opcua_server
