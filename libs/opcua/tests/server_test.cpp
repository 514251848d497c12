// Our server on a loopback listener, driven by our own client and by raw
// requests over a secure channel: every policy and mode with anonymous and
// user name logins, refused passwords and certificates, Browse, Read, the
// refused Write, subscriptions and the session limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "opcua/client.hpp"
#include "opcua/server.hpp"
#include "opcua/status.hpp"
#include "opcua/testing/test_values.hpp"

namespace kelm::opcua {
namespace {

using testing::in_seconds;
using testing::kPrefix;
namespace fs = std::filesystem;

constexpr StatusCode kBadNotWritable{0x803B0000};
constexpr StatusCode kBadTooManySubscriptions{0x80770000};
constexpr StatusCode kBadTooManyMonitoredItems{0x80DB0000};

DataValue value_of(Variant v) {
    DataValue d;
    d.value = std::move(v);
    d.status = StatusCode{};
    d.source_timestamp = DateTime::from_unix_millis(1'700'000'000'000);
    d.server_timestamp = d.source_timestamp;
    return d;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("kelm-opcua-server-{}-{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
        auto server_store = CertificateStore::open(dir_ / "server", Identity{"urn:test:server", "TestServer"});
        ASSERT_TRUE(server_store) << server_store.error().text();
        server_pki_ = std::make_shared<CertificateStore>(std::move(*server_store));
        auto client_store = CertificateStore::open(dir_ / "client", Identity{"urn:test:client", "TestClient"});
        ASSERT_TRUE(client_store) << client_store.error().text();
        client_pki_ = std::make_shared<CertificateStore>(std::move(*client_store));

        space_ = std::make_shared<AddressSpace>();
        ns_ = space_->add_namespace("urn:test:machines");
        Node folder;
        folder.id = NodeId{ns_, std::string("m1")};
        folder.node_class = NodeClass::object;
        folder.browse_name = QualifiedName{ns_, UaString("m1")};
        folder.display_name.text = "Press 1";
        folder.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::FolderType}},
                             {NodeId{0, ns0::Organizes}, false, NodeId{0, ns0::ObjectsFolder}}};
        ASSERT_TRUE(space_->insert(folder));
        Node speed;
        speed.id = NodeId{ns_, std::string("m1.spindle.speed")};
        speed.node_class = NodeClass::variable;
        speed.browse_name = QualifiedName{ns_, UaString("spindle.speed")};
        speed.display_name.text = "spindle.speed";
        speed.data_type = NodeId{0, ns0::Double};
        speed.value = value_of(Variant::scalar(1200.5));
        speed.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::BaseDataVariableType}},
                            {NodeId{0, ns0::Organizes}, false, folder.id}};
        ASSERT_TRUE(space_->insert(speed));
        ASSERT_FALSE(space_->insert(speed)) << "a taken node id is refused";
    }

    void TearDown() override {
        if (server_) server_->stop();
        if (runner_.joinable()) runner_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        fs::remove_all(dir_);
    }

    ServerConfig config(bool anonymous, bool users) {
        ServerConfig c;
        c.application_name = "TestServer";
        c.application_uri = "urn:test:server";
        c.product_uri = "urn:test:product";
        c.pki = server_pki_;
        c.endpoints.push_back(ServerEndpoint{"none", kSecurityPolicyNone, MessageSecurityMode::none,
                                             users ? std::string(kPrefix) + "Basic256Sha256" : std::string()});
        for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
            for (auto mode : {MessageSecurityMode::sign, MessageSecurityMode::sign_and_encrypt}) {
                c.endpoints.push_back(ServerEndpoint{policy, std::string(kPrefix) + policy, mode, ""});
            }
        }
        if (anonymous) c.logins.push_back(ServerLogin{"ANONYMOUS", true, "", ""});
        if (users) c.logins.push_back(ServerLogin{"user_op", false, "op", "s3cret"});
        return c;
    }

    void start(ServerConfig c) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listen_fd_, 16), 0);
        socklen_t length = sizeof(address);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        url_ = fmt::format("opc.tcp://127.0.0.1:{}/", ntohs(address.sin_port));
        c.endpoint_url = url_;
        c.warn = [this](const std::string& w) { warnings_.push_back(w); };
        server_ = std::make_unique<Server>(std::move(c), space_);
        runner_ = std::thread([this] { (void)server_->run(listen_fd_); });
    }

    ClientSettings client(const std::string& policy, MessageSecurityMode mode) const {
        ClientSettings s;
        s.endpoint_url = url_;
        s.application_uri = "urn:test:client";
        s.security_policy_uri = policy == "None" ? std::string(kSecurityPolicyNone) : kPrefix + policy;
        s.security_mode = mode;
        s.pki = client_pki_;
        s.trust_all_server_certs = true;
        return s;
    }

    void trust_client() const {
        fs::copy_file(client_pki_->certificate_path(), dir_ / "server" / "trusted" / "client.der");
    }

    double read_speed(Client& c) const {
        ReadValueId item;
        item.node_id = NodeId{ns_, std::string("m1.spindle.speed")};
        auto values = c.read(std::span(&item, 1), in_seconds(5));
        EXPECT_TRUE(values) << values.error().text();
        if (!values || values->empty() || !values->front().value) return -1;
        const auto& v = *values->front().value;
        return v.values.empty() ? -1 : std::get<double>(v.values[0]);
    }

    fs::path dir_;
    std::shared_ptr<CertificateStore> server_pki_;
    std::shared_ptr<CertificateStore> client_pki_;
    std::shared_ptr<AddressSpace> space_;
    std::uint16_t ns_ = 0;
    int listen_fd_ = -1;
    std::string url_;
    std::unique_ptr<Server> server_;
    std::thread runner_;
    std::vector<std::string> warnings_;
    static inline int counter_ = 0;
};

// An accept that keeps failing (out of descriptors the connection stays
// queued, so poll reports it again at once) must not turn the loop at full
// speed: it waits between tries and says so once. A listener shut for
// reading stands in here: poll reports it at once and accept refuses it.
TEST(ServerAccept, AnAcceptThatKeepsFailingIsToldOnceAndDoesNotSpin) {
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listen_fd, 4), 0);
    ASSERT_EQ(::shutdown(listen_fd, SHUT_RD), 0);
    std::atomic<int> warnings{0};
    ServerConfig config;
    config.warn = [&](const std::string& w) {
        if (w.starts_with("cannot accept a connection: ")) ++warnings;
    };
    Server server(std::move(config), std::make_shared<AddressSpace>());
    std::atomic<long> runner_cpu_ms{0};
    std::thread runner([&] {
        (void)server.run(listen_fd);
        rusage used{};
        ::getrusage(RUSAGE_THREAD, &used);
        runner_cpu_ms = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000 +
                        (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
    });
    const auto told_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (warnings.load() == 0 && std::chrono::steady_clock::now() < told_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.stop();
    runner.join();
    ::close(listen_fd);
    EXPECT_EQ(warnings.load(), 1);
    // A loop that spins takes about the whole half second.
    EXPECT_LT(runner_cpu_ms.load(), 150);
}

TEST_F(ServerTest, EveryPolicyAndModeWithAnonymousAndUserName) {
    trust_client();
    start(config(true, true));
    struct Case {
        const char* policy;
        MessageSecurityMode mode;
    };
    const Case cases[] = {
        {"None", MessageSecurityMode::none},
        {"Basic256Sha256", MessageSecurityMode::sign},
        {"Basic256Sha256", MessageSecurityMode::sign_and_encrypt},
        {"Aes128_Sha256_RsaOaep", MessageSecurityMode::sign},
        {"Aes128_Sha256_RsaOaep", MessageSecurityMode::sign_and_encrypt},
        {"Aes256_Sha256_RsaPss", MessageSecurityMode::sign},
        {"Aes256_Sha256_RsaPss", MessageSecurityMode::sign_and_encrypt},
    };
    for (const auto& c : cases) {
        for (bool user : {false, true}) {
            SCOPED_TRACE(fmt::format("{} mode {} user {}", c.policy, static_cast<int>(c.mode), user));
            auto settings = client(c.policy, c.mode);
            if (user) settings.credentials = UserCredentials{"op", "s3cret"};
            auto connected = Client::connect(settings, in_seconds(10));
            ASSERT_TRUE(connected) << connected.error().text();
            EXPECT_EQ(server_->session_count(), 1u);
            EXPECT_EQ(read_speed(**connected), 1200.5);
            (*connected)->close(in_seconds(5));
        }
    }
}

// A token serves for its revised lifetime only (the client asks for an hour
// and renews at three quarters of it).
TEST_F(ServerTest, AMessageUnderAnExpiredSecurityTokenIsRefused) {
    trust_client();
    auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
    auto c = config(true, false);
    c.clock = [ahead] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load()); };
    start(std::move(c));
    for (const char* policy : {"None", "Basic256Sha256"}) {
        SCOPED_TRACE(policy);
        auto settings = client(policy, std::string(policy) == "None" ? MessageSecurityMode::none
                                                                     : MessageSecurityMode::sign_and_encrypt);
        settings.reconnect_limit = 0;
        ahead->store(0);
        auto connected = Client::connect(settings, in_seconds(10));
        ASSERT_TRUE(connected) << connected.error().text();
        EXPECT_EQ(read_speed(**connected), 1200.5);
        ahead->store(3'600'000 - 60'000);
        EXPECT_EQ(read_speed(**connected), 1200.5) << "still within the lifetime";
        ahead->store(3'600'000);
        ReadValueId item;
        item.node_id = NodeId{ns_, std::string("m1.spindle.speed")};
        EXPECT_FALSE((*connected)->read(std::span(&item, 1), in_seconds(5)));
        (*connected)->close(in_seconds(5));
    }
}

TEST_F(ServerTest, RefusesBadPasswordsUnknownUsersAndAnonymousWhenOff) {
    trust_client();
    start(config(false, true));
    struct Case {
        const char* policy;
        MessageSecurityMode mode;
        std::optional<UserCredentials> credentials;
    };
    const Case cases[] = {
        {"None", MessageSecurityMode::none, UserCredentials{"op", "wrong"}},
        {"Basic256Sha256", MessageSecurityMode::sign_and_encrypt, UserCredentials{"op", "s3cre"}},
        {"None", MessageSecurityMode::none, UserCredentials{"nobody", "s3cret"}},
        {"None", MessageSecurityMode::none, std::nullopt},
    };
    for (const auto& c : cases) {
        auto settings = client(c.policy, c.mode);
        settings.credentials = c.credentials;
        auto connected = Client::connect(settings, in_seconds(10));
        ASSERT_FALSE(connected);
        EXPECT_TRUE(connected.error().status == status::BadUserAccessDenied ||
                    connected.error().status == status::BadIdentityTokenRejected)
            << connected.error().text();
    }
    auto good = client("None", MessageSecurityMode::none);
    good.credentials = UserCredentials{"op", "s3cret"};
    auto connected = Client::connect(good, in_seconds(10));
    ASSERT_TRUE(connected) << connected.error().text();
}

TEST_F(ServerTest, UntrustedClientCertificateIsRefusedAndKeptInRejected) {
    start(config(true, false));
    auto connected = Client::connect(client("Basic256Sha256", MessageSecurityMode::sign_and_encrypt), in_seconds(10));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().status, status::BadCertificateUntrusted) << connected.error().text();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "server" / "rejected"), fs::directory_iterator()), 1);
    // None stays open to it: no certificate is involved.
    auto plain = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
    ASSERT_TRUE(plain) << plain.error().text();
}

TEST_F(ServerTest, TrustAllAcceptsAnUnknownClientCertificate) {
    auto c = config(true, false);
    c.trust_all_client_certs = true;
    start(std::move(c));
    auto connected = Client::connect(client("Aes256_Sha256_RsaPss", MessageSecurityMode::sign), in_seconds(10));
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(read_speed(**connected), 1200.5);
}

TEST_F(ServerTest, SessionLimit) {
    auto c = config(true, false);
    c.limits.max_sessions = 1;
    start(std::move(c));
    auto first = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
    ASSERT_TRUE(first) << first.error().text();
    auto second = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, status::BadTooManySessions);
    (*first)->close(in_seconds(5));
    auto third = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
    EXPECT_TRUE(third) << third.error().text();
}

// A session opened by hand over a channel with policy None, for the services
// our client does not speak.
class RawSession {
public:
    explicit RawSession(const std::string& url) {
        auto channel = SecureChannel::open(url, ChannelOptions{}, in_seconds(5));
        EXPECT_TRUE(channel) << channel.error().text();
        channel_ = std::move(*channel);
        CreateSessionRequest create;
        create.endpoint_url = url;
        create.session_name = "raw";
        create.requested_session_timeout = 30000;
        auto created = call(type_id::CreateSessionRequest, encode_body(create));
        EXPECT_TRUE(created) << created.error().text();
        Decoder d = created->body();
        token_ = decode_create_session_response(d).authentication_token;
        ActivateSessionRequest activate;
        activate.header.authentication_token = token_;
        activate.user_identity_token = anonymous_identity("ANONYMOUS");
        auto activated = call(type_id::ActivateSessionRequest, encode_body(activate));
        EXPECT_TRUE(activated) << activated.error().text();
    }

    template <class T>
    static std::vector<std::uint8_t> encode_body(const T& v) {
        Encoder e;
        encode(e, v);
        return e.take();
    }

    // A request body: the header with our token, then `write_rest`.
    template <class F>
    UaResult<ServiceResponse> request(std::uint32_t type, F&& write_rest) {
        Encoder e;
        RequestHeader h;
        h.authentication_token = token_;
        h.request_handle = channel_->next_request_handle();
        h.timeout_hint = 10000;
        encode(e, h);
        write_rest(e);
        return call(type, e.bytes());
    }

    UaResult<ServiceResponse> call(std::uint32_t type, const std::vector<std::uint8_t>& body) {
        return channel_->call(type, body, in_seconds(10));
    }

private:
    std::unique_ptr<SecureChannel> channel_;
    NodeId token_;
};

StatusCode skip_header(Decoder& d) {
    return decode_response_header(d).service_result;
}

TEST_F(ServerTest, BrowseTranslateWriteAndUnsupportedServices) {
    start(config(true, false));
    RawSession s(url_);

    // Browse the Objects folder: the machine folder and the Server object.
    auto browsed = s.request(527, [](Encoder& e) {
        e.node_id(NodeId{});
        e.date_time(DateTime{});
        e.uint32(0);
        e.uint32(0);  // no limit per node
        e.int32(1);
        e.node_id(NodeId{0, ns0::ObjectsFolder});
        e.int32(0);
        e.node_id(NodeId{0, ns0::HierarchicalReferences});
        e.boolean(true);
        e.uint32(0);
        e.uint32(0x3F);
    });
    ASSERT_TRUE(browsed) << browsed.error().text();
    Decoder d = browsed->body();
    EXPECT_EQ(skip_header(d), status::Good);
    ASSERT_EQ(d.int32(), 1);
    EXPECT_EQ(d.status_code(), status::Good);
    d.byte_string();
    const std::int32_t count = d.int32();
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < count; ++i) {
        d.node_id();
        d.boolean();
        d.expanded_node_id();
        names.push_back(d.qualified_name().name.str());
        d.localized_text();
        d.int32();
        d.expanded_node_id();
    }
    ASSERT_TRUE(d.ok());
    EXPECT_NE(std::find(names.begin(), names.end(), "m1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Server"), names.end());

    // Translate Objects / m1 / spindle.speed.
    const std::uint16_t ns = ns_;
    auto translated = s.request(554, [ns](Encoder& e) {
        e.int32(1);
        e.node_id(NodeId{0, ns0::ObjectsFolder});
        e.int32(2);
        for (const char* name : {"m1", "spindle.speed"}) {
            e.node_id(NodeId{0, ns0::HierarchicalReferences});
            e.boolean(false);
            e.boolean(true);
            e.qualified_name(QualifiedName{ns, UaString(name)});
        }
    });
    ASSERT_TRUE(translated) << translated.error().text();
    d = translated->body();
    skip_header(d);
    ASSERT_EQ(d.int32(), 1);
    EXPECT_EQ(d.status_code(), status::Good);
    ASSERT_EQ(d.int32(), 1);
    EXPECT_EQ(d.expanded_node_id().node_id, (NodeId{ns_, std::string("m1.spindle.speed")}));

    // Write: refused per node, the value unchanged.
    auto written = s.request(673, [ns](Encoder& e) {
        e.int32(2);
        e.node_id(NodeId{ns, std::string("m1.spindle.speed")});
        e.uint32(kAttributeValue);
        e.int32(-1);
        e.data_value(value_of(Variant::scalar(1.0)));
        e.node_id(NodeId{ns, std::string("nope")});
        e.uint32(kAttributeValue);
        e.int32(-1);
        e.data_value(value_of(Variant::scalar(1.0)));
    });
    ASSERT_TRUE(written) << written.error().text();
    d = written->body();
    skip_header(d);
    ASSERT_EQ(d.int32(), 2);
    EXPECT_EQ(d.status_code(), kBadNotWritable);
    EXPECT_EQ(d.status_code(), status::BadNodeIdUnknown);
    EXPECT_EQ(std::get<double>(space_->find(NodeId{ns_, std::string("m1.spindle.speed")})->value.value->values[0]),
              1200.5);

    // AccessLevel reads CurrentRead only; a folder has no Value.
    auto read = s.request(type_id::ReadRequest, [ns](Encoder& e) {
        e.float64(0);
        e.int32(2);
        e.int32(2);
        for (auto [node, attribute] : {std::pair{std::string("m1.spindle.speed"), 17u}, {std::string("m1"), 13u}}) {
            e.node_id(NodeId{ns, node});
            e.uint32(attribute);
            e.int32(-1);
            e.qualified_name(QualifiedName{});
        }
    });
    ASSERT_TRUE(read) << read.error().text();
    d = read->body();
    auto response = decode_read_response(d);
    ASSERT_EQ(response.results.size(), 2u);
    EXPECT_EQ(response.results[0].value, Variant::scalar(std::uint8_t{1}));
    EXPECT_EQ(response.results[1].status, status::BadAttributeIdInvalid);

    // A service this server does not offer.
    auto unsupported = s.request(560 /* RegisterNodes */, [](Encoder& e) { e.int32(0); });
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().status, status::BadServiceUnsupported);
}

// Machines name their variables alike and every variable has the same type
// definition, so a path that goes back and forth between a shared name and the
// type reaches the same few nodes by ever more ways: each node counts once.
TEST_F(ServerTest, TranslateReturnsEachTargetOnceHoweverManyWaysLeadToIt) {
    std::vector<std::string> qualities;
    for (int m = 2; m <= 5; ++m) {
        Node machine;
        machine.id = NodeId{ns_, fmt::format("m{}", m)};
        machine.browse_name = QualifiedName{ns_, UaString(fmt::format("m{}", m))};
        machine.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::FolderType}},
                              {NodeId{0, ns0::Organizes}, false, NodeId{0, ns0::ObjectsFolder}}};
        ASSERT_TRUE(space_->insert(machine));
        Node quality;
        quality.id = NodeId{ns_, fmt::format("m{}.quality", m)};
        quality.node_class = NodeClass::variable;
        quality.browse_name = QualifiedName{ns_, UaString("quality")};
        quality.data_type = NodeId{0, ns0::Double};
        quality.value = value_of(Variant::scalar(1.0));
        quality.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::BaseDataVariableType}},
                              {NodeId{0, ns0::HasComponent}, false, machine.id}};
        ASSERT_TRUE(space_->insert(quality));
        qualities.push_back(node_id_text(quality.id));
    }
    start(config(true, false));
    RawSession s(url_);

    struct Case {
        const char* what;
        NodeId reference_type;  // null: any reference
        bool include_subtypes;
        int pairs;  // of an inverse step to "quality" and a forward one back to the type
        bool end_at_type;
        std::vector<std::string> expected;
    };
    const std::string type = node_id_text(NodeId{0, ns0::BaseDataVariableType});
    const Case cases[] = {
        {"one step, any reference", NodeId{}, false, 0, false, qualities},
        {"long path, any reference", NodeId{}, false, 32, false, qualities},
        {"long path, HasTypeDefinition", NodeId{0, ns0::HasTypeDefinition}, false, 32, false, qualities},
        {"long path, NonHierarchicalReferences and subtypes", NodeId{0, ns0::NonHierarchicalReferences}, true, 32,
         true, {type}},
    };
    const std::uint16_t ns = ns_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto translated = s.request(554, [&](Encoder& e) {
            auto step = [&](bool inverse, const QualifiedName& name) {
                e.node_id(c.reference_type);
                e.boolean(inverse);
                e.boolean(c.include_subtypes);
                e.qualified_name(name);
            };
            const QualifiedName quality{ns, UaString("quality")};
            const QualifiedName base{0, UaString("BaseDataVariableType")};
            e.int32(1);
            e.node_id(NodeId{0, ns0::BaseDataVariableType});
            e.int32(2 * c.pairs + (c.end_at_type ? 0 : 1));
            for (int i = 0; i < c.pairs; ++i) {
                step(true, quality);
                step(false, base);
            }
            if (!c.end_at_type) step(true, quality);
        });
        ASSERT_TRUE(translated) << translated.error().text();
        Decoder d = translated->body();
        EXPECT_EQ(skip_header(d), status::Good);
        ASSERT_EQ(d.int32(), 1);
        EXPECT_EQ(d.status_code(), status::Good);
        const std::int32_t count = d.int32();
        ASSERT_TRUE(d.ok());
        ASSERT_LE(count, 100);
        std::vector<std::string> targets;
        for (std::int32_t i = 0; i < count; ++i) {
            targets.push_back(node_id_text(d.expanded_node_id().node_id));
            EXPECT_EQ(d.uint32(), 0xFFFFFFFFu);
        }
        ASSERT_TRUE(d.ok());
        std::sort(targets.begin(), targets.end());
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(targets, expected);
    }
}

TEST_F(ServerTest, SubscriptionDeliversChangesAndLimitsHold) {
    auto c = config(true, false);
    c.limits.subscriptions_per_session = 1;
    c.limits.monitored_items_per_session = 1;
    start(std::move(c));
    RawSession s(url_);
    auto create_subscription = [&] {
        return s.request(787, [](Encoder& e) {
            e.float64(50);
            e.uint32(100);
            e.uint32(10);
            e.uint32(0);
            e.boolean(true);
            e.byte(0);
        });
    };
    auto created = create_subscription();
    ASSERT_TRUE(created) << created.error().text();
    Decoder d = created->body();
    skip_header(d);
    const std::uint32_t subscription = d.uint32();
    auto second = create_subscription();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, kBadTooManySubscriptions);

    const std::uint16_t ns = ns_;
    auto monitor = [&](const char* node) {
        return s.request(751, [&](Encoder& e) {
            e.uint32(subscription);
            e.int32(2);
            e.int32(1);
            e.node_id(NodeId{ns, std::string(node)});
            e.uint32(kAttributeValue);
            e.int32(-1);
            e.qualified_name(QualifiedName{});
            e.int32(2);
            e.uint32(42);  // client handle
            e.float64(50);
            e.extension_object(ExtensionObject{});
            e.uint32(10);
            e.boolean(true);
        });
    };
    auto items = monitor("m1.spindle.speed");
    ASSERT_TRUE(items) << items.error().text();
    d = items->body();
    skip_header(d);
    ASSERT_EQ(d.int32(), 1);
    EXPECT_EQ(d.status_code(), status::Good);
    auto over = monitor("m1.spindle.speed");
    ASSERT_TRUE(over);
    d = over->body();
    skip_header(d);
    ASSERT_EQ(d.int32(), 1);
    EXPECT_EQ(d.status_code(), kBadTooManyMonitoredItems);

    auto next_value = [&]() -> std::optional<double> {
        auto published = s.request(826, [](Encoder& e) { e.int32(0); });
        EXPECT_TRUE(published) << published.error().text();
        if (!published) return std::nullopt;
        Decoder p = published->body();
        skip_header(p);
        p.uint32();
        p.array<std::uint32_t>([](Decoder& x) { return x.uint32(); }, 4);
        p.boolean();
        p.uint32();
        p.date_time();
        if (p.int32() != 1) return std::nullopt;  // a keep-alive
        ExtensionObject data = p.extension_object();
        Decoder n(data.body);
        if (n.int32() < 1) return std::nullopt;
        EXPECT_EQ(n.uint32(), 42u);
        DataValue v = n.data_value();
        return std::get<double>(v.value->values[0]);
    };
    EXPECT_EQ(next_value(), 1200.5);
    ASSERT_EQ(space_->write_value(NodeId{ns_, std::string("m1.spindle.speed")}, value_of(Variant::scalar(99.0))),
              status::Good);
    std::optional<double> seen;
    for (int i = 0; i < 20 && seen != 99.0; ++i) seen = next_value();
    EXPECT_EQ(seen, 99.0);
}

// A feed finds a variable once and writes it through the reference from
// then on, also inside an update and after the table has grown.
TEST_F(ServerTest, AVariableReferenceWritesTheVariableItWasFoundFor) {
    struct Case {
        const char* id;
        bool found;
    };
    const Case cases[] = {{"m1.spindle.speed", true}, {"m1", false}, {"m1.missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(static_cast<bool>(space_->variable(NodeId{ns_, std::string(c.id)})), c.found);
    }
    const VariableRef none;
    EXPECT_EQ(space_->set_data_type(none, NodeId{0, ns0::String}), status::BadNodeIdUnknown);
    space_->update([&](AddressSpace& space) { EXPECT_EQ(space.value_to_change(none), nullptr); });

    const NodeId speed{ns_, std::string("m1.spindle.speed")};
    const VariableRef ref = space_->variable(speed);
    ASSERT_TRUE(ref);
    EXPECT_EQ(space_->variable(speed), ref);
    // Enough nodes that the table grows past the reference's node.
    for (int i = 0; i < 2000; ++i) {
        Node n;
        n.id = NodeId{ns_, fmt::format("filler.{}", i)};
        n.node_class = NodeClass::variable;
        ASSERT_TRUE(space_->insert(std::move(n)));
    }
    // Outside an update the value is not handed out: readers hold no lock against it.
    EXPECT_EQ(space_->value_to_change(ref), nullptr);
    const auto changes = space_->changes();
    space_->update([&](AddressSpace& space) {
        DataValue* value = space.value_to_change(ref);
        ASSERT_NE(value, nullptr);
        *value = value_of(Variant::scalar(8.5));
        EXPECT_EQ(space.set_data_type(ref, NodeId{0, ns0::String}), status::Good);
    });
    EXPECT_EQ(space_->set_data_type(ref, NodeId{0, ns0::Double}), status::Good);
    EXPECT_EQ(space_->changes(), changes + 1);
    const auto node = space_->find(speed);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->value.value, Variant::scalar(8.5));
    EXPECT_EQ(node->data_type, (NodeId{0, ns0::Double}));
}

// A finished connection's thread is joined while the server runs, not kept
// until it stops: kept ones add up until no thread can be started at all.
TEST_F(ServerTest, FinishedConnectionsDoNotKeepTheirThreads) {
    start(config(true, false));
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << i;
        // Leave at once and wait for the server to close its side: its thread has then served and ended.
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        const bool closed = ::poll(&p, 1, 5000) == 1;
        char byte = 0;
        EXPECT_TRUE(closed && ::recv(fd, &byte, 1, 0) <= 0) << i;
        ::close(fd);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->connection_threads() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_->connection_threads(), 0u);
    auto connected = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(read_speed(**connected), 1200.5);
}

TEST_F(ServerTest, StopEndsRunWithAClientConnected) {
    start(config(true, false));
    auto connected = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
    ASSERT_TRUE(connected) << connected.error().text();
    const auto before = std::chrono::steady_clock::now();
    server_->stop();
    runner_.join();
    // Far below the client's 10 s and a session's time-out, which a stop that
    // waited for the client would take; a busy machine takes over a second.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(server_->session_count(), 0u);
}

}  // namespace
}  // namespace kelm::opcua
