/*
 * Checks the values derived from the settings on their own, then starts real servers on ports the
 * system picks and looks at them through the log, the status slot, the certificate files and an
 * OPC UA client. The server tests share a fixture that owns a scratch directory, a data hub and
 * the handle of the running server. Records published to the hub pass through the hub task into
 * the address space, from where the client reads them. The status slot is process-wide, so each
 * server has to be stopped before a test looks for an empty slot.
 */
#include "opcua_server/runtime/opcua_server_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/log_capture_test_support.hpp"
#include "core/thread_start.hpp"
#include "opcua/client.hpp"
#include "opcua/pki.hpp"
#include "opcua/server.hpp"
#include "opcua/status.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::opcua_server {
namespace {

namespace fs = std::filesystem;
using core::BroadcastChannel;
using core::CanonicalMachineData;

// Gives each test its own data directory and hub. A test that moves its server into handle_ has it
// stopped in TearDown even when an ASSERT ends the test early; one that keeps the handle in a
// local variable has to stop it itself.
class OpcuaServerRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, the counter keeps the tests within
        // one process apart.
        dir_ = fs::temp_directory_path() / fmt::format("kelm-opcua-runtime-{}-{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The server goes before its directory does, since the certificate store lies inside it.
        if (handle_) stop_opcua_server(*handle_);
        OpcuaServerSlot::clear();
        fs::remove_all(dir_);
    }

    // Policy None with anonymous access is accepted here because the address is loopback;
    // StartFailures shows the same pair refused on 0.0.0.0.
    static OpcuaServerConfig loopback_config() {
        OpcuaServerConfig c;
        c.enabled = true;
        c.endpoint = "opc.tcp://127.0.0.1:0";
        c.security_policies = {"None"};
        c.anonymous = true;
        return c;
    }

    // The default name has a space and a slash, so that the application URI becomes
    // urn:kelm-loom:Line-3-Press, which the certificate tests rely on.
    Result<OpcuaServerHandle> start(const OpcuaServerConfig& c, const std::string& name = "Line 3/Press") {
        // The receiver is made before the server starts, so a record published right after the
        // start is already queued for the hub task.
        return start_opcua_server(c, name, dir_, hub_.subscribe());
    }

    fs::path dir_;
    // Holds 256 records for a slow receiver; the lag test below counts on this number.
    BroadcastChannel<CanonicalMachineData> hub_{256};
    // Empty while no server runs. Reset it only after stop_opcua_server, because destroying a
    // std::thread that is still joinable ends the process.
    std::optional<OpcuaServerHandle> handle_;
    static inline int counter_ = 0;
};

CanonicalMachineData record(const std::string& id, double speed) {
    CanonicalMachineData r;
    r.machine.id = id;
    r.source = "test";
    r.status.state = core::RunState::running;
    r.spindle = core::TelemetrySpindle{std::nullopt, speed};
    r.timestamp = core::Instant::now();
    return r;
}

TEST(OpcuaServerDerived, AdvertisedHostApplicationUriAndPkiDirectory) {
    OpcuaServerConfig c;
    // One byte less than the buffer is offered to gethostname, so the last zero stays as
    // terminator even for a name that fills it.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    // A wildcard address is nothing a client can connect to, so the host name takes its place; a
    // concrete address is advertised as it is.
    EXPECT_EQ(advertised_host(c, "0.0.0.0"), name);
    EXPECT_EQ(advertised_host(c, "127.0.0.1"), "127.0.0.1");
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port. The same holds for a host given in the settings.
    EXPECT_EQ(advertised_host(c, "::1"), "[::1]");
    // A host from the settings wins over the wildcard's host name and loses the blanks around it.
    c.advertised_host = "  plant-gw.local ";
    EXPECT_EQ(advertised_host(c, "0.0.0.0"), "plant-gw.local");
    c.advertised_host = "::1";
    EXPECT_EQ(advertised_host(c, "::"), "[::1]");

    // Letters, digits, ".", "_" and "-" stay, other characters turn into "-", and a blank name
    // becomes "server". In the "Kran" row the space and the four-byte character give one "-" each,
    // hence two at the end.
    const struct {
        const char* connector_name;
        const char* uri;
    } derived[] = {
        {"Line 3/Press", "urn:kelm-loom:Line-3-Press"},
        {"  ", "urn:kelm-loom:server"},
        {"a.b_c-D", "urn:kelm-loom:a.b_c-D"},
        // One "-" per character, not per byte of it.
        {"Presse S\xC3\xBC" "d", "urn:kelm-loom:Presse-S-d"},
        {"Linie\xE2\x80\x93" "2", "urn:kelm-loom:Linie-2"},
        {"Kran \xF0\x9F\x8F\x97", "urn:kelm-loom:Kran--"},
        // A lead byte without its continuation is one "-" and takes nothing after it.
        {"Ofen\xC3" "7", "urn:kelm-loom:Ofen-7"},
    };
    for (const auto& d : derived) {
        EXPECT_EQ(application_uri(c, d.connector_name), d.uri) << d.connector_name;
    }
    // A URI from the settings is trimmed and otherwise taken as given, without the prefix or the
    // replacement of characters.
    c.application_uri = " urn:custom ";
    EXPECT_EQ(application_uri(c, "x"), "urn:custom");

    // With no directory set, a fixed name below the data directory is used. A relative path is
    // also put below the data directory, while an absolute one stands alone.
    EXPECT_EQ(pki_directory(c, "/data"), fs::path("/data/opcua-server-pki"));
    c.pki_dir = "pki";
    EXPECT_EQ(pki_directory(c, "/data"), fs::path("/data/pki"));
    c.pki_dir = "/etc/pki";
    EXPECT_EQ(pki_directory(c, "/data"), fs::path("/etc/pki"));
}

TEST(OpcuaServerDerived, EndpointsInOrderWithoutRepeats) {
    OpcuaServerConfig c;
    // The third entry differs from the second in case alone and must add nothing. None has no use
    // for the modes and gives one endpoint, Basic256Sha256 gives one per mode: three ids in all.
    c.security_policies = {"None", "Basic256Sha256", "basic256sha256"};
    c.security_modes = {"Sign", "SignAndEncrypt"};
    std::vector<std::string> ids;
    for (const auto& e : server_endpoints(c)) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"none", "basic256sha256_sign", "basic256sha256_sign_encrypt"}));
    // Without users there is no password to protect. Once a user exists, the None endpoint names a
    // policy for the token, so that the password is encrypted although the channel is not.
    EXPECT_TRUE(server_endpoints(c)[0].user_token_policy_uri.empty());
    c.users = {{"op", "pw"}};
    EXPECT_EQ(server_endpoints(c)[0].user_token_policy_uri,
              "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    c.security_policies = {"Aes128Sha256RsaOaep", "Aes256Sha256RsaPss"};
    c.security_modes = {"SignAndEncrypt"};
    ids.clear();
    for (const auto& e : server_endpoints(c)) ids.push_back(e.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"aes128-sha256-rsaoaep_sign_encrypt", "aes256-sha256-rsapss_sign_encrypt"}));
}

TEST(OpcuaServerBuild, BuildErrorAndNodeManagerSearch) {
    EXPECT_EQ(opcua_build_error("bad endpoint").message, "opcua_server: cannot build the server: bad endpoint");
    // Derives from the tag type and stands before the real one in the list. A dynamic_cast would
    // accept it and return it first; comparing the exact type passes over it.
    struct OtherManager : TagNodeManager {
        OtherManager() : TagNodeManager("urn:x", nullptr) {}
    };
    auto tags = std::make_shared<TagNodeManager>("urn:tags", nullptr);
    const std::vector<std::shared_ptr<NodeManager>> managers{std::make_shared<CoreNodeManager>(),
                                                             std::make_shared<OtherManager>(), tags};
    EXPECT_EQ(find_tag_node_manager(managers), tags);
    EXPECT_EQ(find_tag_node_manager({std::make_shared<CoreNodeManager>()}), nullptr);
}

TEST_F(OpcuaServerRuntimeTest, CertificateRenewalReasons) {
    auto key = opcua::crypto::RsaKey::generate(2048);
    ASSERT_TRUE(key);
    const std::string uri = "urn:kelm-loom:Line-3-Press";
    // Writes the bytes under the scratch directory and returns the path. The stream is a
    // temporary, closed at the end of its statement, so the file is complete when the path is
    // used.
    auto write = [&](const std::string& name, const opcua::crypto::Bytes& der) {
        std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
        return dir_ / name;
    };
    const auto now = std::chrono::system_clock::now();
    // One key serves the three certificates, so they differ just in URI and lifetime, the two
    // things the check looks at.
    auto year = opcua::make_self_signed_certificate(*key, opcua::Identity{uri, "x"}, 365);
    auto ten_days = opcua::make_self_signed_certificate(*key, opcua::Identity{uri, "x"}, 10);
    auto other = opcua::make_self_signed_certificate(*key, opcua::Identity{"urn:other", "x"}, 365);
    ASSERT_TRUE(year && ten_days && other);
    EXPECT_EQ(certificate_renewal_reason(write("year.der", *year), uri, now), std::nullopt);
    EXPECT_EQ(certificate_renewal_reason(write("other.der", *other), uri, now),
              "does not match application URI urn:kelm-loom:Line-3-Press");
    // The text goes on with the certificate's own expiry, which changes with each run, so only its
    // start is compared.
    auto reason = certificate_renewal_reason(write("ten.der", *ten_days), uri, now);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("expires ")) << *reason;
    // Three bytes that can be read but are no certificate call for a new one, whereas a file that
    // is not there gives no reason at all: the stack then makes its own decision.
    EXPECT_EQ(certificate_renewal_reason(write("junk.der", {1, 2, 3}), uri, now), "unreadable");
    EXPECT_EQ(certificate_renewal_reason(dir_ / "missing.der", uri, now), std::nullopt);
}

// Puts a certificate and its key where the store expects them, starts the server and compares what
// it serves with what was written. The cases are close to expiry, issued for another URI, and
// good.
TEST_F(OpcuaServerRuntimeTest, StartReplacesAnExpiringOrForeignCertificateAndKeepsAGoodOne) {
    auto c = loopback_config();
    c.security_policies = {"Basic256Sha256"};
    const fs::path pki = dir_ / "opcua-server-pki";
    const fs::path cert = pki / "own" / "cert.der";
    auto key = opcua::crypto::RsaKey::generate(2048);
    ASSERT_TRUE(key);
    const std::string uri = "urn:kelm-loom:Line-3-Press";
    struct Case {
        std::string uri;
        int days;
        std::string reason;  // the start of the warning's reason; empty: kept
    };
    const Case cases[] = {
        {uri, 10, "expires "},
        {"urn:other", 365, "does not match application URI urn:kelm-loom:Line-3-Press"},
        {uri, 365, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} for {} days", k.uri, k.days));
        // A certificate replaced in the round before must not be found by this one.
        fs::remove_all(pki);
        fs::create_directories(pki / "own");
        fs::create_directories(pki / "private");
        auto written = opcua::make_self_signed_certificate(*key, opcua::Identity{k.uri, "x"}, k.days);
        ASSERT_TRUE(written);
        std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(written->data()), written->size());
        // The key belongs to the certificate written above; the pair has to match for the good
        // certificate to be kept.
        std::ofstream(pki / "private" / "private.pem") << key->private_pem();

        // Capturing has to begin before the start, as the warning is logged during it.
        core::test_support::LogCapture logs("kelm_loom::opcua_server");
        auto started = start(c);
        ASSERT_TRUE(started) << started.error().message;
        handle_ = std::move(*started);
        const auto lines = logs.lines();
        // For the kept certificate the reason is empty and this prefix is not used; that case
        // searches the lines for the common ending instead.
        const std::string warning = fmt::format("warning: OPC-UA server certificate {} {}", cert.string(), k.reason);
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(warning) && l.ends_with(": generating a new one (clients must trust it again)");
        });
        const auto served = handle_->server->config().pki->certificate();
        if (k.reason.empty()) {
            EXPECT_EQ(served, *written);
            for (const auto& l : lines) EXPECT_EQ(l.find("generating a new one"), std::string::npos) << l;
        } else {
            EXPECT_NE(found, lines.end());
            EXPECT_NE(served, *written);
            auto fresh = opcua::inspect_certificate(served);
            ASSERT_TRUE(fresh);
            EXPECT_EQ(fresh->uris, std::vector<std::string>{uri});
            // not_after counts seconds since the epoch. More than 300 days ahead tells the new
            // certificate clearly from the one written for 10 days.
            EXPECT_GT(*fresh->not_after, std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                                 .count() +
                                             300 * 86400);
            // The private key file must be open to its owner alone, mode 0600.
            EXPECT_EQ(fs::status(pki / "private" / "private.pem").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
            // The new one is good for years: the next start keeps it without a word.
            stop_opcua_server(*handle_);
            handle_.reset();
            // A second capture is needed because the first already holds the warning of the
            // replacement.
            core::test_support::LogCapture again("kelm_loom::opcua_server");
            auto restarted = start(c);
            ASSERT_TRUE(restarted) << restarted.error().message;
            handle_ = std::move(*restarted);
            EXPECT_EQ(handle_->server->config().pki->certificate(), served);
            for (const auto& l : again.lines()) EXPECT_EQ(l.find("generating a new one"), std::string::npos) << l;
        }
        // The next round moves a new handle into handle_, which must not still hold running
        // threads.
        stop_opcua_server(*handle_);
        handle_.reset();
    }
}

// Follows one server through its life: slot empty, started, one record read by a client, status
// filled, stopped, slot empty again.
TEST_F(OpcuaServerRuntimeTest, PortZeroStatusSessionsAndStop) {
    core::test_support::LogCapture logs("kelm_loom::opcua_server");
    EXPECT_EQ(OpcuaServerSlot::status_json(), std::nullopt);
    auto started = start(loopback_config());
    ASSERT_TRUE(started) << started.error().message;
    handle_ = std::move(*started);
    // Searched from the right, so what follows the last colon is the port that was really bound,
    // not the 0 of the settings.
    const std::string port = handle_->bind.substr(handle_->bind.rfind(':') + 1);
    EXPECT_NE(port, "0");
    EXPECT_EQ(handle_->endpoint_url, fmt::format("opc.tcp://127.0.0.1:{}/", port));
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("info: OPC-UA server listening on 127.0.0.1:{}, clients connect to "
                                    "opc.tcp://127.0.0.1:{}/ (namespace urn:kelm-loom:machines = ns 2, read-only, "
                                    "policies [\"None\"], anonymous)",
                                    port, port)),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning: SECURITY: OPC-UA server offers security policy None (no signing, no encryption); "
                        "loopback only"),
              lines.end());

    hub_.publish(record("m1", 1500.0));
    opcua::ClientSettings settings;
    settings.endpoint_url = handle_->endpoint_url;
    auto client = opcua::Client::connect(settings, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().text();
    opcua::ReadValueId item;
    item.node_id = opcua::NodeId{2, std::string("m1.spindle.speed")};
    std::optional<opcua::DataValue> seen;
    // The hub task applies the record in its own time, and until then the read succeeds with an
    // item that has no value. Up to 100 tries with 20 ms between them leave it about 2 s plus the
    // time of the reads.
    for (int i = 0; i < 100; ++i) {
        auto values = (*client)->read(std::span(&item, 1), std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(values) << values.error().text();
        if (values->front().value) {
            seen = values->front();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen->value, opcua::Variant::scalar(1500.0));

    // The server's own URI is namespace 1 and the only entry of ServerArray.
    const std::string own_uri = application_uri(loopback_config(), "Line 3/Press");
    // Builds the string array variant that a read of the two server arrays is expected to return,
    // so that it can be compared whole.
    auto strings = [](std::initializer_list<std::string> items) {
        std::vector<opcua::Scalar> out;
        for (const auto& i : items) out.emplace_back(opcua::UaString(i));
        return opcua::Variant::array(opcua::BuiltinType::string, std::move(out));
    };
    std::array<opcua::ReadValueId, 2> server_items;
    server_items[0].node_id = opcua::NodeId{0, opcua::ns0::NamespaceArray};
    server_items[1].node_id = opcua::NodeId{0, opcua::ns0::ServerArray};
    auto arrays = (*client)->read(server_items, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(arrays) << arrays.error().text();
    ASSERT_EQ(arrays->size(), 2u);
    // The position in the array is the namespace index: 0 the standard one, 1 the server's own, 2
    // the machines. This is why the node above is addressed with index 2.
    EXPECT_EQ((*arrays)[0].value, strings({"http://opcfoundation.org/UA/", own_uri, "urn:kelm-loom:machines"}));
    EXPECT_EQ((*arrays)[1].value, strings({own_uri}));

    auto status = OpcuaServerSlot::status_json();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["enabled"], true);
    EXPECT_EQ((*status)["endpoint"], handle_->endpoint_url);
    EXPECT_EQ((*status)["bind"], handle_->bind);
    EXPECT_EQ((*status)["loopback_only"], true);
    EXPECT_EQ((*status)["security_policies"], nlohmann::json::array({"None"}));
    EXPECT_EQ((*status)["anonymous"], true);
    EXPECT_EQ((*status)["users"], 0);
    EXPECT_EQ((*status)["read_only"], true);
    // The client is still connected at this point, so its session counts. One record of one
    // machine was published, which gives the 1 for devices and for records.
    EXPECT_EQ((*status)["sessions"], 1);
    EXPECT_EQ((*status)["devices"], 1);
    EXPECT_EQ((*status)["records"], 1);
    EXPECT_EQ((*status)["lagged_records"], 0);
    EXPECT_EQ((*status)["skipped"], 0);
    // Thirteen keys are checked by name above; the total makes a key added or dropped show up
    // here.
    EXPECT_EQ(status->size(), 14u);

    const auto before = std::chrono::steady_clock::now();
    stop_opcua_server(*handle_);
    // The two tasks are waited for at most 3 s each, so 6 s is the upper bound. The client is left
    // connected on purpose of the check: an open session must not hold up the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
    handle_.reset();
    EXPECT_EQ(OpcuaServerSlot::status_json(), std::nullopt);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("did not stop"), std::string::npos) << l;
}

// The default server offers secured endpoints only; a client still finds
// them over a plain channel first and signs in on a secured one.
TEST_F(OpcuaServerRuntimeTest, TheDefaultSecuredServerIsFoundAndSignedInto) {
    // Policies and modes are left at their defaults, which are what is tested here.
    OpcuaServerConfig c;
    c.enabled = true;
    c.endpoint = "opc.tcp://127.0.0.1:0";
    c.users = {OpcuaServerUser{"op", "s3cret"}};
    c.trust_client_certs = true;
    auto started = start(c);
    ASSERT_TRUE(started) << started.error().message;
    handle_ = std::move(*started);
    // The client needs a certificate of its own for a secured channel. Its URI is the one set as
    // application_uri below, as OPC UA requires the two to agree.
    auto client_pki = opcua::CertificateStore::open(dir_ / "client-pki", opcua::Identity{"urn:test:client", "Client"});
    ASSERT_TRUE(client_pki) << client_pki.error().text();
    opcua::ClientSettings settings;
    settings.endpoint_url = handle_->endpoint_url;
    settings.application_uri = "urn:test:client";
    settings.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    settings.security_mode = opcua::MessageSecurityMode::sign_and_encrypt;
    settings.pki = std::make_shared<opcua::CertificateStore>(std::move(*client_pki));
    // Both certificates were made moments ago and neither side knows the other's, so trust is
    // granted here for the server's and by trust_client_certs for the client's.
    settings.trust_all_server_certs = true;
    settings.credentials = opcua::UserCredentials{"op", "s3cret"};
    auto client = opcua::Client::connect(settings, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().text();
    (*client)->close(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// Binds to wildcard addresses and checks which host the endpoint URL names, with the port that was
// really bound.
TEST_F(OpcuaServerRuntimeTest, WildcardsAdvertiseTheHostNameOrTheGivenHost) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    struct Case {
        std::string endpoint;
        std::optional<std::string> advertised;
        std::string url_host;
    };
    const Case cases[] = {
        {"opc.tcp://0.0.0.0:0", std::nullopt, name},
        {"opc.tcp://0.0.0.0:0", "plant-gw.local", "plant-gw.local"},
        {"opc.tcp://[::]:0", "::1", "[::1]"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.endpoint);
        auto c = loopback_config();
        c.endpoint = k.endpoint;
        c.advertised_host = k.advertised;
        // A wildcard address can be reached from outside, where None with anonymous access is
        // refused. These cases therefore use a user instead and set allow_insecure.
        c.anonymous = false;
        c.users = {{"op", "pw"}};
        c.allow_insecure = true;
        auto started = start(c);
        ASSERT_TRUE(started) << started.error().message;
        const std::string port = started->bind.substr(started->bind.rfind(':') + 1);
        EXPECT_EQ(started->endpoint_url, fmt::format("opc.tcp://{}:{}/", k.url_host, port));
        // This handle is a local variable that TearDown does not know, so it is stopped here,
        // before the next round starts a server.
        stop_opcua_server(*started);
    }
}

TEST_F(OpcuaServerRuntimeTest, StartFailures) {
    // An address in use.
    kelm::test_support::LoopbackSocket taken({.backlog = 1});
    ASSERT_NE(taken.port(), 0);
    auto c = loopback_config();
    c.endpoint = fmt::format("opc.tcp://127.0.0.1:{}", taken.port());
    auto in_use = start(c);
    taken.close();
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error().message, fmt::format("opcua_server: cannot bind {}", c.endpoint));
    // The message names the endpoint as configured; the system's own words are carried as the
    // single cause.
    ASSERT_EQ(in_use.error().causes.size(), 1u);
    EXPECT_NE(in_use.error().causes[0].find("in use"), std::string::npos) << in_use.error().causes[0];

    // Settings and exposure, as the checks word them.
    auto deprecated = loopback_config();
    deprecated.security_policies = {"Basic256"};
    auto refused = start(deprecated);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("opcua_server.security_policies: unknown policy 'Basic256'"));
    auto exposed = loopback_config();
    exposed.endpoint = "opc.tcp://0.0.0.0:0";
    auto open = start(exposed);
    ASSERT_FALSE(open);
    EXPECT_TRUE(open.error().message.starts_with("opcua_server: security policy None with anonymous access"));

    // A PKI directory that cannot be made.
    std::ofstream(dir_ / "file") << "x";
    auto pki = loopback_config();
    pki.pki_dir = "file/pki";
    auto uncreatable = start(pki);
    ASSERT_FALSE(uncreatable);
    EXPECT_EQ(uncreatable.error().message, fmt::format("opcua_server: cannot create {}", (dir_ / "file/pki").string()));

    // No thread to be had: a failure, and nothing reported as serving.
    {
        // Thread starts are refused until the end of this block. Address, settings and
        // certificates are in order here, so the failure comes from the threads alone.
        core::test_support::RefuseThreadStarts refuse;
        auto threadless = start(loopback_config());
        ASSERT_FALSE(threadless);
        EXPECT_TRUE(threadless.error().message.starts_with("opcua_server: could not start its threads: "))
            << threadless.error().message;
    }
    // After five failed starts the slot must be empty, or the status route would report a server
    // that does not run.
    EXPECT_FALSE(OpcuaServerSlot::status_json());
}

// Drives the hub task's loop without a server, on an address space set up by hand, so that the
// test decides when reading begins.
TEST_F(OpcuaServerRuntimeTest, HubTaskCountsLostRecordsAndGoesOn) {
    core::test_support::LogCapture logs("kelm_loom::opcua_server");
    MachineAddressSpace state;
    state.space = std::make_shared<opcua::AddressSpace>();
    state.namespace_index = state.space->add_namespace("urn:m");
    // Subscribed before anything is published, as the lag is counted from this receiver's place in
    // the channel.
    auto receiver = hub_.subscribe();
    // Held back: 300 records arrive before the task reads one.
    for (int i = 0; i < 300; ++i) hub_.publish(record("m1", i));
    std::atomic<bool> stop{false};
    std::thread task([&] { run_hub_task(state, receiver, stop); });
    // Waits at most 2 s for the 256 records still held; a task that lost count ends the wait too
    // and fails the checks below.
    for (int i = 0; i < 200 && state.counters->records < 256; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    // The space is looked into after the task has ended, so nothing writes to it meanwhile.
    task.join();
    // 300 published less the 256 the channel holds leaves 44 lost. Those are the oldest, speeds 0
    // to 43; the task goes on with 44 and ends at 299, the value found in the node.
    EXPECT_EQ(state.counters->lagged_records, 44u);
    EXPECT_EQ(state.counters->records, 256u);
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "warning: OPC-UA server fell 44 records behind the data hub"),
              lines.end());
    EXPECT_EQ(std::get<double>(state.space->find(opcua::NodeId{state.namespace_index, std::string("m1.spindle.speed")})
                                   ->value.value->values[0]),
              299.0);
}

}  // namespace
}  // namespace kelm::opcua_server
