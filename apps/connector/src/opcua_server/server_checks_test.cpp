/*
 * Pins down the results and the exact error and warning texts of the server checks, so a change of
 * wording there must be repeated here. Most tests walk a table: each row starts from a fresh valid
 * configuration, changes a few settings and compares the outcome with the row. The expected
 * exposure texts are templates with "{}" for the endpoint, which at() fills in. The last test
 * instead changes one configuration step by step, and each step depends on the ones before it.
 */
#include "opcua_server/server_checks.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelm::opcua_server {
namespace {

using Server = opcua_server::OpcuaServerConfig;

// The valid starting point: the defaults plus one login. Rows elsewhere rely on the user being
// called "scada". Neither validate_server_settings nor check_server_exposure reads `enabled`; only
// check_opcua_server_config does.
Server server_with_user() {
    Server s;
    s.enabled = true;
    s.users = {{"scada", "secret"}};
    return s;
}

TEST(OpcuaServerEndpointUrl, SplitsHostAndPort) {
    struct Case {
        std::string endpoint;
        std::string host;
        std::uint16_t port;
    };
    // Covers in turn a plain port, brackets with a path, the default port, an IPv6 address without
    // brackets split at its last colon, trimming, and a '+' before the port. The last row also
    // shows that port 0 is accepted.
    const Case cases[] = {
        {"opc.tcp://127.0.0.1:4840", "127.0.0.1", 4840},
        {"opc.tcp://[::1]:4841/path", "::1", 4841},
        {"opc.tcp://[::1]", "::1", 4840},
        {"opc.tcp://::1:4840", "::1", 4840},
        {" opc.tcp://plant-gw ", "plant-gw", 4840},
        {"opc.tcp://host:+0", "host", 0},
    };
    for (const auto& c : cases) {
        auto parsed = opcua_server_endpoint_url(c.endpoint);
        // Has to be an ASSERT, because the next statement dereferences the result. The streamed
        // text is evaluated only on failure, so error() is not touched on success.
        ASSERT_TRUE(parsed.has_value()) << c.endpoint << ": " << parsed.error().message;
        // The parentheses keep the macro from taking the comma inside the braces as an argument
        // separator.
        EXPECT_EQ(*parsed, (EndpointHostPort{c.host, c.port})) << c.endpoint;
    }
}

TEST(OpcuaServerEndpointUrl, RefusesWithEachMessage) {
    struct Case {
        std::string endpoint;
        std::string message;
    };
    // The first row shows that the scheme is case-sensitive. 65536 is one more than a 16-bit port
    // can hold, and "[]" has brackets but nothing between them. The quoted endpoint is the whole
    // setting, also where only the port is at fault.
    const Case cases[] = {
        {"OPC.TCP://host", "opcua_server.endpoint 'OPC.TCP://host' must start with opc.tcp://"},
        {"opc.tcp://", "opcua_server.endpoint 'opc.tcp://' has no host"},
        {"opc.tcp:///x", "opcua_server.endpoint 'opc.tcp:///x' has no host"},
        {"opc.tcp://:4840", "opcua_server.endpoint 'opc.tcp://:4840' has no host"},
        {"opc.tcp://[]:4840", "opcua_server.endpoint 'opc.tcp://[]:4840' has no host"},
        {"opc.tcp://[::1:4840", "opcua_server.endpoint 'opc.tcp://[::1:4840': unterminated [IPv6] host"},
        {"opc.tcp://host:", "opcua_server.endpoint 'opc.tcp://host:': bad port ''"},
        {"opc.tcp://host:65536", "opcua_server.endpoint 'opc.tcp://host:65536': bad port '65536'"},
        {"opc.tcp://host:-1", "opcua_server.endpoint 'opc.tcp://host:-1': bad port '-1'"},
        {"opc.tcp://host:+", "opcua_server.endpoint 'opc.tcp://host:+': bad port '+'"},
    };
    for (const auto& c : cases) {
        auto parsed = opcua_server_endpoint_url(c.endpoint);
        ASSERT_FALSE(parsed.has_value()) << c.endpoint;
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

TEST(IsLoopbackHost, KnowsTheLoopbackForms) {
    for (std::string_view host :
         {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "::ffff:127.0.0.1", "::FFFF:127.9.9.9"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (std::string_view host :
         {"0.0.0.0", "::", "10.0.0.1", "localhost.example", "128.0.0.1", "127.0.0", "::ffff:10.0.0.1", "plant-gw"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// Each row breaks a single rule, and the rows follow the order in which validate_server_settings
// tests them.
TEST(ValidateServerSettings, RefusesWithEachMessageInOrder) {
    struct Case {
        std::function<void(Server&)> edit;
        std::string message;
    };
    // The row that clears the modes relies on the default policies containing a secured one; with
    // None alone an empty mode list would pass.
    const Case cases[] = {
        {[](Server& s) { s.endpoint = "tcp://x"; }, "opcua_server.endpoint 'tcp://x' must start with opc.tcp://"},
        {[](Server& s) {
             // The first entry is good, so the message must name the second: the parser checks the
             // entire list, not just its head.
             s.security_policies = {"basic256sha256", "Basic256"};
         },
         "opcua_server.security_policies: unknown policy 'Basic256' (use Basic256Sha256, Aes128Sha256RsaOaep, "
         "Aes256Sha256RsaPss or None; the deprecated Basic128Rsa15 / Basic256 are not offered)"},
        {[](Server& s) { s.security_policies = {"Basic128Rsa15"}; },
         "opcua_server.security_policies: unknown policy 'Basic128Rsa15' (use Basic256Sha256, Aes128Sha256RsaOaep, "
         "Aes256Sha256RsaPss or None; the deprecated Basic128Rsa15 / Basic256 are not offered)"},
        {[](Server& s) { s.security_policies.clear(); },
         "opcua_server.security_policies is empty (list at least one policy)"},
        {[](Server& s) {
             // Again a good entry before the bad one.
             s.security_modes = {"Sign", "Encrypt"};
         },
         "opcua_server.security_modes: unknown mode 'Encrypt' (use Sign or SignAndEncrypt)"},
        {[](Server& s) { s.security_modes.clear(); },
         "opcua_server.security_modes is empty but a secured policy is listed"},
        {[](Server& s) { s.application_name = " "; }, "opcua_server.application_name must not be empty"},
        {[](Server& s) { s.namespace_uri = ""; }, "opcua_server.namespace_uri must not be empty"},
        {[](Server& s) { s.users.clear(); },
         "opcua_server needs a way to log in: set `anonymous: true` or list `users`"},
        {[](Server& s) {
             // Two spaces: a name counts as empty when it is blank, not only when it has no
             // characters.
             s.users.push_back({"  ", "pw"});
         },
         "opcua_server.users: a user has an empty name"},
        {[](Server& s) {
             s.users.push_back({"mes", ""});
         },
         "opcua_server.users: user 'mes' has an empty password"},
        {[](Server& s) {
             // Joins the "scada" of the starting configuration. The different password does not
             // matter, as only names are compared.
             s.users.push_back({"scada", "other"});
         },
         "opcua_server.users: duplicate user 'scada'"},
        {[](Server& s) { s.max_devices = 0; }, "opcua_server.max_devices must be >= 1"},
        {[](Server& s) { s.max_metadata_per_device = 0; }, "opcua_server.max_metadata_per_device must be >= 1"},
        {[](Server& s) { s.max_sessions = 0; }, "opcua_server.max_sessions must be >= 1"},
    };
    for (const auto& c : cases) {
        // A new configuration for each row, so no edit leaks into the next one.
        auto s = server_with_user();
        c.edit(s);
        auto checked = validate_server_settings(s);
        ASSERT_FALSE(checked.has_value()) << c.message;
        EXPECT_EQ(checked.error().message, c.message);
    }
}

// These edits come close to a refusal without earning one; the first changes nothing and proves
// that the starting configuration itself is valid.
TEST(ValidateServerSettings, AcceptsTheEdgesTheRulesAllow) {
    const std::function<void(Server&)> edits[] = {
        [](Server&) {},
        [](Server& s) {
            // Without a secured policy the modes may be missing.
            s.security_policies = {"None"};
            s.security_modes.clear();
        },
        [](Server& s) {
            // Two spellings of one policy are merged, not reported as a duplicate the way a user
            // name is.
            s.security_policies = {"basic256sha256", "Basic256-Sha256"};
        },
        [](Server& s) {
            // The trailing space makes it another name, since names are compared without trimming.
            s.users.push_back({"scada ", "pw"});
        },  // not a duplicate
        [](Server& s) {
            // Anonymous access counts as a way to log in, so the user list may be empty.
            s.users.clear();
            s.anonymous = true;
        },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        auto s = server_with_user();
        edits[i](s);
        auto checked = validate_server_settings(s);
        // The edits have no names, so the index tells which one failed.
        EXPECT_TRUE(checked.has_value()) << i << ": " << checked.error().message;
    }
    // Calls the parser directly because validate_server_settings does not return the list. Three
    // entries become two, in the order of their first appearance.
    EXPECT_EQ(parse_security_policies({"basic256sha256", "Basic256-Sha256", "none"}).value(),
              (std::vector{ServerSecurityPolicy::basic256sha256, ServerSecurityPolicy::none}));
}

// Here "{}" is plain text that at() replaces; no formatting library reads it.
const std::string refused_none =
    "opcua_server: security policy None with anonymous access on non-loopback endpoint '{}' would serve every tag "
    "unauthenticated and unencrypted to the network; bind 127.0.0.1, drop `None` from security_policies, or set "
    "allow_insecure: true";
// The refusal with `folder` as the trust store; "{}" stands for the endpoint.
std::string refused_trust_in(std::string_view folder) {
    return "opcua_server: trust_client_certs with anonymous access on non-loopback endpoint '{}' lets any client "
           "with a self-made certificate read every tag; list the client certificates in " +
           std::string(folder) + "/trusted instead, or set allow_insecure: true";
}
// The folder named when pki_dir is absent or blank.
const std::string refused_trust = refused_trust_in("opcua-server-pki");
const std::string warn_none_loopback =
    "OPC-UA server offers security policy None (no signing, no encryption); loopback only";
const std::string warn_none_network =
    "OPC-UA server offers security policy None on non-loopback endpoint '{}' (allow_insecure: true): traffic is not "
    "protected";
const std::string warn_anonymous = "OPC-UA server accepts ANONYMOUS clients on non-loopback endpoint '{}'";
const std::string warn_trust = "OPC-UA server trusts every client certificate (trust_client_certs: true)";

// Replaces the first "{}" and leaves a text without one unchanged. `text` is taken by value, so
// the shared template stays intact for the next row.
std::string at(std::string text, std::string_view endpoint) {
    auto pos = text.find("{}");
    return pos == std::string::npos ? text : text.replace(pos, 2, endpoint);
}

// Each row gives the endpoint, four switches and either the refusal or the full list of warnings;
// `warnings` is not looked at when `refused` is set.
TEST(CheckServerExposure, RefusesOrWarnsByTheTable) {
    const std::string network = "opc.tcp://0.0.0.0:4840";
    const std::string local = "opc.tcp://localhost:4840";
    struct Case {
        std::string endpoint;
        bool none_listed;
        bool anonymous;
        bool trust;
        bool allow_insecure;
        std::optional<std::string> refused;
        std::vector<std::string> warnings;
    };
    // Rows three and four differ only in allow_insecure, which turns the trust refusal into two
    // warnings. In row six both refusals would apply and the one about None wins. The last two
    // rows show that loopback is never refused here, and that anonymous access alone does not even
    // warn there.
    const Case cases[] = {
        {network, false, false, false, false, std::nullopt, {}},
        {network, false, true, false, false, std::nullopt, {at(warn_anonymous, network)}},
        {network, false, true, true, false, at(refused_trust, network), {}},
        {network, false, true, true, true, std::nullopt, {at(warn_anonymous, network), warn_trust}},
        {network, true, true, false, false, at(refused_none, network), {}},
        {network, true, true, true, false, at(refused_none, network), {}},
        {network, true, false, false, false, std::nullopt, {at(warn_none_network, network)}},
        {network, true, true, false, true, std::nullopt, {at(warn_none_network, network), at(warn_anonymous, network)}},
        {local, true, true, true, false, std::nullopt, {warn_none_loopback, warn_trust}},
        {local, false, true, false, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto s = server_with_user();
        s.endpoint = c.endpoint;
        // Added to the default policies, not put in their place: one None in the list is enough,
        // even beside secured policies.
        if (c.none_listed) s.security_policies.push_back("None");
        s.anonymous = c.anonymous;
        s.trust_client_certs = c.trust;
        s.allow_insecure = c.allow_insecure;
        auto result = check_server_exposure(s);
        if (c.refused) {
            ASSERT_FALSE(result.has_value()) << *c.refused;
            EXPECT_EQ(result.error().message, *c.refused);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // Compares the vectors whole, so the order of the warnings counts too.
            EXPECT_EQ(*result, c.warnings);
        }
    }
}

// Uses the certificate trust refusal because it is the message that names the folder; None stays
// off the list, as its refusal would come first.
TEST(CheckServerExposure, TrustRefusalNamesTheServersPkiFolder) {
    const std::string network = "opc.tcp://0.0.0.0:4840";
    struct Case {
        std::optional<std::string> pki_dir;
        std::string folder;
    };
    // A blank setting falls back to the default folder, outer spaces are trimmed, and a slash at
    // the end does not lead to a double one before "trusted".
    const Case cases[] = {
        {std::nullopt, "opcua-server-pki"},
        {" ", "opcua-server-pki"},
        {"certs", "certs"},
        {" /var/lib/kelm/pki ", "/var/lib/kelm/pki"},
        {"/var/lib/kelm/pki/", "/var/lib/kelm/pki"},
    };
    for (const auto& c : cases) {
        auto s = server_with_user();
        s.endpoint = network;
        s.anonymous = true;
        s.trust_client_certs = true;
        s.pki_dir = c.pki_dir;
        auto result = check_server_exposure(s);
        ASSERT_FALSE(result.has_value()) << c.folder;
        EXPECT_EQ(result.error().message, at(refused_trust_in(c.folder), network)) << c.pki_dir.value_or("(none)");
    }
}

TEST(CheckOpcuaServerConfig, ActsOnlyOnAPresentEnabledServer) {
    std::optional<Server> server;  // as the defaults leave it
    EXPECT_TRUE(check_opcua_server_config(server).has_value());

    Server broken;  // no logins, network endpoint with anonymous None
    broken.endpoint = "opc.tcp://0.0.0.0:4840";
    // A copy; the steps below change `server` and build on each other.
    server = broken;
    EXPECT_TRUE(check_opcua_server_config(server).has_value());  // not enabled

    // Now the rules apply, and the missing login is reported first.
    server->enabled = true;
    EXPECT_EQ(check_opcua_server_config(server).error().message,
              "opcua_server needs a way to log in: set `anonymous: true` or list `users`");

    // With anonymous access the login rule is met, so the configuration gets as far as the
    // exposure check, which refuses it.
    server->anonymous = true;
    server->security_policies = {"None"};
    EXPECT_EQ(check_opcua_server_config(server).error().message, at(refused_none, "opc.tcp://0.0.0.0:4840"));

    server->allow_insecure = true;  // accepted; its warnings are dropped
    EXPECT_TRUE(check_opcua_server_config(server).has_value());
}

}  // namespace
}  // namespace kelm::opcua_server
