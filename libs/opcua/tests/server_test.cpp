// Our server on a loopback listener, driven by our own client and by raw
// requests over a secure channel: every policy and mode with anonymous and
// user name logins, refused passwords and certificates, Browse, Read, the
// refused Write, subscriptions, the session and connection limits and the
// closing of silent connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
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

    // Starts the server with its token clock the returned milliseconds past
    // the steady clock, for a test to move on.
    std::shared_ptr<std::atomic<std::int64_t>> start_with_clock(ServerConfig c) {
        auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
        c.clock = [ahead] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load()); };
        start(std::move(c));
        return ahead;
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

// A peer that sent a frame's header and then nothing holds its connection
// in a read with a 10 s limit: a stop ends that read at once, so the run
// ends well within the service's 3 s stop wait.
TEST_F(ServerTest, AStopEndsAConnectionWaitingInsideAFrame) {
    start(config(true, false));
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::uint8_t hello_head[8] = {'H', 'E', 'L', 'F', 100, 0, 0, 0};
    ASSERT_EQ(::send(peer, hello_head, sizeof hello_head, MSG_NOSIGNAL), 8);
    // Its thread reads the Hello header and then waits for the rest.
    const auto counted_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->connection_threads() == 0 && std::chrono::steady_clock::now() < counted_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server_->connection_threads(), 1U);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = std::chrono::steady_clock::now();
    server_->stop();
    runner_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ::close(peer);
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
    const auto ahead = start_with_clock(config(true, false));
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

// Sessions created and never logged in to hold the server's places only
// briefly: a connection creating another gives up the ones before, and one
// left alone ends after the handshake's time.
TEST_F(ServerTest, SessionsNeverActivatedDoNotKeepOthersOut) {
    auto c = config(true, false);
    c.limits.max_sessions = 2;
    c.limits.handshake_timeout_ms = 500;
    start(std::move(c));
    const auto create_only = [&](SecureChannel& channel) {
        CreateSessionRequest create;
        create.endpoint_url = url_;
        create.session_name = "never logs in";
        create.requested_session_timeout = 3'600'000;
        Encoder e;
        encode(e, create);
        return channel.call(type_id::CreateSessionRequest, e.take(), in_seconds(10));
    };
    auto idle = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
    ASSERT_TRUE(idle) << idle.error().text();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(create_only(**idle)) << i;
    auto other = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(create_only(**other));

    // Both places are taken by sessions nobody logged in to, until the first
    // of them runs out of time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    UaResult<std::unique_ptr<Client>> connected = ua_fail(status::BadTooManySessions, "not tried");
    while (std::chrono::steady_clock::now() < give_up) {
        connected = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
        if (connected || connected.error().status != status::BadTooManySessions) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(read_speed(**connected), 1200.5);
}

// A token policy that leaves the password in clear on a channel that does
// not encrypt it: our client keeps the password to itself unless allowed to
// send it, and allowed, it reaches the server, which judges it (ours takes a
// password in clear only inside an encrypted channel).
TEST_F(ServerTest, APasswordInClearIsSentOnlyWhereTheChannelEncryptsItOrWhenAllowed) {
    trust_client();
    auto c = config(false, true);
    c.endpoints = {
        ServerEndpoint{"none", kSecurityPolicyNone, MessageSecurityMode::none, kSecurityPolicyNone},
        ServerEndpoint{"sign", std::string(kPrefix) + "Basic256Sha256", MessageSecurityMode::sign,
                       kSecurityPolicyNone},
    };
    start(std::move(c));
    struct Case {
        const char* policy;
        MessageSecurityMode mode;
        bool allow;
        StatusCode status;
    };
    const Case cases[] = {
        {"Basic256Sha256", MessageSecurityMode::sign, false, status::BadIdentityTokenRejected},
        {"None", MessageSecurityMode::none, false, status::BadIdentityTokenRejected},
        {"Basic256Sha256", MessageSecurityMode::sign, true, status::BadIdentityTokenInvalid},
        {"None", MessageSecurityMode::none, true, status::BadIdentityTokenInvalid},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} mode {} allowed {}", k.policy, static_cast<int>(k.mode), k.allow));
        auto settings = client(k.policy, k.mode);
        settings.credentials = UserCredentials{"op", "s3cret"};
        settings.allow_clear_password = k.allow;
        auto connected = Client::connect(settings, in_seconds(10));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().status, k.status) << connected.error().text();
        if (!k.allow) {
            EXPECT_EQ(connected.error().message,
                      "the server asks for the password in clear over a channel that does not encrypt it (set "
                      "allow_insecure_credentials: true to send it anyway)");
        }
    }
}

// A session opened by hand over a channel with policy None, for the services
// our client does not speak.
class RawSession {
public:
    explicit RawSession(const std::string& url, ChannelOptions options = {}) {
        auto channel = SecureChannel::open(url, options, in_seconds(5));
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

// A CreateSession over `channel`, answered or refused.
UaResult<ServiceResponse> create_session(SecureChannel& channel, const std::string& url, const char* name) {
    CreateSessionRequest create;
    create.endpoint_url = url;
    create.session_name = name;
    create.requested_session_timeout = 30000;
    return channel.call(type_id::CreateSessionRequest, RawSession::encode_body(create), in_seconds(10));
}

StatusCode skip_header(Decoder& d) {
    return decode_response_header(d).service_result;
}

// Before a session is activated on it, a connection's messages are held
// small: nobody has logged in, and a client sending chunks of the largest
// message without its last one would make the server hold megabytes for it.
// Once logged in, a large message is taken as before.
TEST_F(ServerTest, MessagesBeforeALoginAreHeldSmall) {
    start(config(true, false));
    const std::vector<std::uint8_t> large(1 << 20, 0);
    {
        auto channel = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
        ASSERT_TRUE(channel) << channel.error().text();
        auto refused = (*channel)->call(type_id::ReadRequest, large, in_seconds(10));
        ASSERT_FALSE(refused);
        // The server answers the chunk past the bound with its error and
        // closes; the client may still be writing the rest then, and its
        // next write fails on the closed connection before it reads the
        // error.
        EXPECT_TRUE(refused.error().status == status::BadTcpMessageTooLarge ||
                    refused.error().status == status::BadConnectionClosed)
            << refused.error().text();
    }
    // Within the size, a request of a quarter megabyte of one-byte values
    // (empty data values in one variant array of a write) is refused while
    // it is read, not built whole before its missing session is noticed.
    {
        auto channel = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
        ASSERT_TRUE(channel) << channel.error().text();
        constexpr std::int32_t values = 250'000;
        Encoder e;
        encode(e, RequestHeader{});
        e.int32(1);
        e.node_id(NodeId{0, ns0::ObjectsFolder});
        e.uint32(13);
        e.string(UaString{});
        e.byte(0x01);       // a data value holding a value
        e.byte(0x80 | 23);  // an array of data values
        e.int32(values);
        for (std::int32_t i = 0; i < values; ++i) e.byte(0);
        auto refused = (*channel)->call(673, e.take(), in_seconds(10));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, status::BadDecodingError) << refused.error().text();
    }
    // Taken whole and answered: a body of zeros names no session.
    RawSession session(url_);
    auto answered = session.call(type_id::ReadRequest, large);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().status, status::BadSessionIdInvalid) << answered.error().text();
    // Logged in, a request gets a few values for each operation it may
    // carry, not a million: the same write is still refused while it is read.
    auto written = session.request(673, [](Encoder& e) {
        constexpr std::int32_t values = 250'000;
        e.int32(1);
        e.node_id(NodeId{0, ns0::ObjectsFolder});
        e.uint32(13);
        e.string(UaString{});
        e.byte(0x01);
        e.byte(0x80 | 23);
        e.int32(values);
        for (std::int32_t i = 0; i < values; ++i) e.byte(0);
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, status::BadDecodingError) << written.error().text();
}

// A server that offers no endpoint with policy None still answers discovery
// on a channel without security, which is where clients ask for the
// endpoints; any other service there is refused.
TEST_F(ServerTest, WithoutANoneEndpointDiscoveryStillAnswersOverAPlainChannel) {
    trust_client();
    auto c = config(false, true);
    std::erase_if(c.endpoints, [](const ServerEndpoint& e) { return e.security_policy_uri == kSecurityPolicyNone; });
    start(std::move(c));
    struct Case {
        const char* policy;
        MessageSecurityMode mode;
        bool connects;
    };
    const Case cases[] = {
        {"Basic256Sha256", MessageSecurityMode::sign_and_encrypt, true},
        {"Basic256Sha256", MessageSecurityMode::sign, true},
        {"Aes128_Sha256_RsaOaep", MessageSecurityMode::sign_and_encrypt, true},
        {"None", MessageSecurityMode::none, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} mode {}", k.policy, static_cast<int>(k.mode)));
        auto settings = client(k.policy, k.mode);
        settings.credentials = UserCredentials{"op", "s3cret"};
        auto connected = Client::connect(settings, in_seconds(10));
        ASSERT_EQ(connected.has_value(), k.connects) << (connected ? "" : connected.error().text());
        if (!connected) continue;
        EXPECT_EQ(read_speed(**connected), 1200.5);
        (*connected)->close(in_seconds(5));
    }
    // A session asked for over the plain channel is refused.
    auto channel = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
    ASSERT_TRUE(channel) << channel.error().text();
    auto created = create_session(**channel, url_, "plain");
    if (created) {
        Decoder d = created->body();
        EXPECT_EQ(skip_header(d), status::BadSecurityPolicyRejected);
    } else {
        EXPECT_EQ(created.error().status, status::BadSecurityPolicyRejected) << created.error().text();
    }
    EXPECT_EQ(server_->session_count(), 0u);
}

// Refused logins on one connection are answered a few times, then the
// connection is closed: one session's nonce serves every attempt, so a
// client could otherwise try passwords by the thousand. A new connection
// still logs in.
TEST_F(ServerTest, AConnectionEndsAfterItsRefusedLogins) {
    trust_client();
    start(config(false, true));
    auto channel = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
    ASSERT_TRUE(channel) << channel.error().text();
    auto created = create_session(**channel, url_, "guesses");
    ASSERT_TRUE(created) << created.error().text();
    Decoder d = created->body();
    const NodeId token = decode_create_session_response(d).authentication_token;
    constexpr std::size_t kAnswered = 5;  // the server's bound
    std::vector<bool> answered;
    for (std::size_t attempt = 0; attempt <= kAnswered; ++attempt) {
        ActivateSessionRequest activate;
        activate.header.authentication_token = token;
        activate.user_identity_token = user_name_identity("user_op", "op", fmt::format("guess-{}", attempt));
        auto refused =
            (*channel)->call(type_id::ActivateSessionRequest, RawSession::encode_body(activate), in_seconds(10));
        ASSERT_FALSE(refused);
        answered.push_back(refused.error().status != status::BadConnectionClosed &&
                           refused.error().status != status::BadUserAccessDenied);
    }
    std::vector<bool> expected(kAnswered, true);
    expected.push_back(false);
    EXPECT_EQ(answered, expected);

    auto settings = client("Basic256Sha256", MessageSecurityMode::sign_and_encrypt);
    settings.credentials = UserCredentials{"op", "s3cret"};
    auto connected = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(read_speed(**connected), 1200.5);
    (*connected)->close(in_seconds(5));
}

// The bound holds across connections: an address that reconnects after each
// close is refused once it made twenty refused logins within a minute, and
// taken again after it.
TEST_F(ServerTest, RefusedLoginsAreCountedAcrossTheConnectionsOfAnAddress) {
    trust_client();
    const auto ahead = start_with_clock(config(false, true));
    const auto guesses = [&](int n) {
        auto channel = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
        if (!channel) return 0;
        auto created = create_session(**channel, url_, "guesses");
        if (!created) return 0;
        Decoder d = created->body();
        const NodeId token = decode_create_session_response(d).authentication_token;
        int answered = 0;
        for (int i = 0; i < n; ++i) {
            ActivateSessionRequest activate;
            activate.header.authentication_token = token;
            activate.user_identity_token = user_name_identity("user_op", "op", "wrong");
            auto refused =
                (*channel)->call(type_id::ActivateSessionRequest, RawSession::encode_body(activate), in_seconds(10));
            if (refused || refused.error().status == status::BadConnectionClosed) break;
            ++answered;
        }
        return answered;
    };
    for (int connection = 0; connection < 4; ++connection) EXPECT_EQ(guesses(5), 5) << connection;
    EXPECT_EQ(guesses(5), 0) << "the address's twenty are spent";
    auto settings = client("Basic256Sha256", MessageSecurityMode::sign_and_encrypt);
    settings.credentials = UserCredentials{"op", "s3cret"};
    EXPECT_FALSE(Client::connect(settings, in_seconds(10)));
    ahead->store(61'000);
    auto connected = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(connected) << connected.error().text();
    (*connected)->close(in_seconds(5));
}

// The values of one monitored item in the answer to one Publish.
std::vector<DataValue> published_values(RawSession& s, std::uint32_t client_handle) {
    std::vector<DataValue> values;
    auto answer = s.request(826, [](Encoder& e) { e.int32(0); });
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer) return values;
    Decoder p = answer->body();
    skip_header(p);
    p.uint32();
    p.array<std::uint32_t>([](Decoder& x) { return x.uint32(); }, 4);
    p.boolean();
    p.uint32();
    p.date_time();
    const std::int32_t notifications = p.int32();
    for (std::int32_t i = 0; i < notifications && p.ok(); ++i) {
        const ExtensionObject data = p.extension_object();
        if (data.type_id != NodeId{0, type_id::DataChangeNotification}) continue;
        Decoder n(data.body);
        const std::int32_t count = n.int32();
        for (std::int32_t k = 0; k < count && n.ok(); ++k) {
            const std::uint32_t handle = n.uint32();
            DataValue v = n.data_value();
            if (handle == client_handle) values.push_back(std::move(v));
        }
        EXPECT_TRUE(n.ok());
    }
    EXPECT_TRUE(p.ok());
    return values;
}

// A Read of one variable's Value with its source and server timestamps.
auto read_value(RawSession& s, const NodeId& node) {
    return s.request(type_id::ReadRequest, [&](Encoder& e) {
        e.float64(0);
        e.int32(2);  // both timestamps
        e.int32(1);
        e.node_id(node);
        e.uint32(kAttributeValue);
        e.int32(-1);
        e.qualified_name(QualifiedName{});
    });
}

// The one value a read of `node` answered; none (and a failure) otherwise.
std::optional<DataValue> read_one(RawSession& s, const NodeId& node) {
    auto read = read_value(s, node);
    if (!read) {
        ADD_FAILURE() << read.error().text();
        return std::nullopt;
    }
    Decoder d = read->body();
    auto response = decode_read_response(d);
    if (response.results.size() != 1) {
        ADD_FAILURE() << response.results.size() << " results";
        return std::nullopt;
    }
    return response.results[0];
}

// A session's continuation points are few; a new request takes the place of
// the oldest point an earlier request left, whose client then finds it
// released, but never a point of its own.
TEST_F(ServerTest, ANewBrowseTakesThePlaceOfTheOldestEarlierContinuationPoint) {
    auto c = config(true, false);
    c.limits.continuation_points_per_session = 2;
    start(std::move(c));
    RawSession s(url_);
    struct Page {
        StatusCode status;
        std::vector<std::uint8_t> point;
    };
    const auto read_pages = [](Decoder& d) {
        std::vector<Page> pages(static_cast<std::size_t>(std::max(d.int32(), 0)));
        for (auto& p : pages) {
            p.status = d.status_code();
            p.point = d.byte_string().bytes.value_or(std::vector<std::uint8_t>{});
            const std::int32_t refs = d.int32();
            for (std::int32_t i = 0; i < refs; ++i) {
                d.node_id();
                d.boolean();
                d.expanded_node_id();
                d.qualified_name();
                d.localized_text();
                d.int32();
                d.expanded_node_id();
            }
        }
        return pages;
    };
    // Objects, one reference per page, `nodes` times in one request.
    const auto browse = [&](int nodes) {
        auto browsed = s.request(527, [&](Encoder& e) {
            e.node_id(NodeId{});
            e.date_time(DateTime{});
            e.uint32(0);
            e.uint32(1);
            e.int32(nodes);
            for (int i = 0; i < nodes; ++i) {
                e.node_id(NodeId{0, ns0::ObjectsFolder});
                e.int32(0);
                e.node_id(NodeId{0, ns0::HierarchicalReferences});
                e.boolean(true);
                e.uint32(0);
                e.uint32(0x3F);
            }
        });
        EXPECT_TRUE(browsed) << browsed.error().text();
        if (!browsed) return std::vector<Page>{};
        Decoder d = browsed->body();
        EXPECT_EQ(skip_header(d), status::Good);
        return read_pages(d);
    };
    const auto next = [&](const std::vector<std::uint8_t>& point) {
        auto answered = s.request(533, [&](Encoder& e) {
            e.boolean(false);
            e.int32(1);
            e.byte_string(ByteString{point});
        });
        EXPECT_TRUE(answered) << answered.error().text();
        if (!answered) return StatusCode{};
        Decoder d = answered->body();
        EXPECT_EQ(skip_header(d), status::Good);
        const auto pages = read_pages(d);
        return pages.empty() ? StatusCode{} : pages.front().status;
    };

    const auto first = browse(1), second = browse(1), third = browse(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].status, status::Good);
    EXPECT_FALSE(third[0].point.empty());
    EXPECT_EQ(next(first[0].point), (StatusCode{0x804A0000}));  // BadContinuationPointInvalid
    EXPECT_EQ(next(second[0].point), status::Good);

    // Within one request the places are its own.
    const auto many = browse(3);
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[0].status, status::Good);
    EXPECT_EQ(many[1].status, status::Good);
    EXPECT_EQ(many[2].status, (StatusCode{0x804B0000}));  // BadNoContinuationPoints
}

// A Browse asking for the same folder thousands of times is refused once its
// answer outgrows the largest message, not built whole first.
TEST_F(ServerTest, ABrowseWhoseAnswerOutgrowsAMessageIsRefused) {
    auto c = config(true, false);
    c.transport.max_message_size = 64 * 1024;
    start(std::move(c));
    RawSession s(url_);
    for (const int nodes : {10, 2000}) {
        SCOPED_TRACE(nodes);
        auto browsed = s.request(527, [&](Encoder& e) {
            e.node_id(NodeId{});
            e.date_time(DateTime{});
            e.uint32(0);
            e.uint32(0);
            e.int32(nodes);
            for (int i = 0; i < nodes; ++i) {
                e.node_id(NodeId{0, ns0::ObjectsFolder});
                e.int32(0);
                e.node_id(NodeId{0, ns0::HierarchicalReferences});
                e.boolean(true);
                e.uint32(0);
                e.uint32(0x3F);
            }
        });
        if (nodes == 10) {
            ASSERT_TRUE(browsed) << browsed.error().text();
            continue;
        }
        ASSERT_FALSE(browsed);
        EXPECT_EQ(browsed.error().status, status::BadResponseTooLarge) << browsed.error().text();
    }
}

// Translate and BrowseNext answers are stopped as Browse's are: a path to
// hundreds of same-named nodes asked for twice, or three continued pages,
// outgrow a message of 64 KiB.
TEST_F(ServerTest, TranslateAndBrowseNextAnswersOutgrowingAMessageAreRefused) {
    Node big;
    big.id = NodeId{ns_, std::string("big")};
    big.node_class = NodeClass::object;
    big.browse_name = QualifiedName{ns_, UaString("big")};
    big.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::FolderType}},
                      {NodeId{0, ns0::Organizes}, false, NodeId{0, ns0::ObjectsFolder}}};
    ASSERT_TRUE(space_->insert(big));
    for (int i = 0; i < 250; ++i) {
        Node v;
        v.id = NodeId{ns_, fmt::format("{:0>200}", i)};
        v.node_class = NodeClass::variable;
        v.browse_name = QualifiedName{ns_, UaString("v")};
        v.data_type = NodeId{0, ns0::Double};
        v.value = value_of(Variant::scalar(1.0));
        v.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::BaseDataVariableType}},
                        {NodeId{0, ns0::Organizes}, false, big.id}};
        ASSERT_TRUE(space_->insert(v));
    }
    auto c = config(true, false);
    c.transport.max_message_size = 64 * 1024;
    start(std::move(c));
    RawSession s(url_);
    const std::uint16_t ns = ns_;
    const auto translate = [&](int paths) {
        return s.request(554, [&](Encoder& e) {
            e.int32(paths);
            for (int i = 0; i < paths; ++i) {
                e.node_id(big.id);
                e.int32(1);
                e.node_id(NodeId{0, ns0::Organizes});
                e.boolean(false);
                e.boolean(false);
                e.qualified_name(QualifiedName{ns, UaString("v")});
            }
        });
    };
    // A page of 100 of the folder's children, and the point to the rest.
    const auto browse_point = [&] {
        auto browsed = s.request(527, [&](Encoder& e) {
            e.node_id(NodeId{});
            e.date_time(DateTime{});
            e.uint32(0);
            e.uint32(100);
            e.int32(1);
            e.node_id(big.id);
            e.int32(0);
            e.node_id(NodeId{0, ns0::HierarchicalReferences});
            e.boolean(true);
            e.uint32(0);
            e.uint32(0x3F);
        });
        EXPECT_TRUE(browsed) << browsed.error().text();
        if (!browsed) return std::vector<std::uint8_t>{};
        Decoder d = browsed->body();
        EXPECT_EQ(skip_header(d), status::Good);
        EXPECT_EQ(d.int32(), 1);
        EXPECT_EQ(d.status_code(), status::Good);
        return d.byte_string().bytes.value_or(std::vector<std::uint8_t>{});
    };
    const auto browse_next = [&](int points) {
        std::vector<std::vector<std::uint8_t>> taken;
        for (int i = 0; i < points; ++i) taken.push_back(browse_point());
        return s.request(533, [&](Encoder& e) {
            e.boolean(false);
            e.int32(points);
            for (const auto& p : taken) e.byte_string(ByteString{p});
        });
    };
    for (const int n : {1, 3}) {
        SCOPED_TRACE(n);
        for (auto answered : {translate(n == 1 ? 1 : 2), browse_next(n)}) {
            if (n == 1) {
                EXPECT_TRUE(answered) << answered.error().text();
                continue;
            }
            ASSERT_FALSE(answered);
            EXPECT_EQ(answered.error().status, status::BadResponseTooLarge) << answered.error().text();
        }
    }
}

// Thousands of reads of one value in a small request: the answer is stopped
// once it outgrows a message instead of built whole.
TEST_F(ServerTest, AReadWhoseAnswerOutgrowsAMessageIsRefused) {
    auto c = config(true, false);
    c.transport.max_message_size = 64 * 1024;
    start(std::move(c));
    RawSession s(url_);
    for (const int nodes : {10, 2000}) {
        SCOPED_TRACE(nodes);
        auto read = s.request(type_id::ReadRequest, [&](Encoder& e) {
            e.float64(0);
            e.int32(0);
            e.int32(nodes);
            for (int i = 0; i < nodes; ++i) {
                e.node_id(NodeId{0, ns0::ServerStatus});
                e.uint32(13);  // the value, a structure of some hundred bytes
                e.string(UaString{});
                e.uint16(0);
                e.string(UaString{});
            }
        });
        if (nodes == 10) {
            ASSERT_TRUE(read) << read.error().text();
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().status, status::BadResponseTooLarge) << read.error().text();
    }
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

// A value's server timestamp is when the server received it, as written
// with the value; a read does not replace it with the time of the read.
TEST_F(ServerTest, AReadGivesTheServerTimestampTheValueWasWrittenWith) {
    start(config(true, false));
    RawSession s(url_);
    const auto got = read_one(s, NodeId{ns_, std::string("m1.spindle.speed")});
    ASSERT_TRUE(got && got->server_timestamp);
    EXPECT_EQ(*got->server_timestamp, DateTime::from_unix_millis(1'700'000'000'000));
    EXPECT_EQ(got->source_timestamp, got->server_timestamp);
}

// The server's clock and status are computed at the read: both stamps are
// the read's, not the server's start.
TEST_F(ServerTest, ComputedServerNodesAreStampedAtTheRead) {
    start(config(true, false));
    RawSession s(url_);
    const DateTime started = DateTime::now();
    // Past the start by a clear margin, whatever the clock's resolution.
    while (DateTime::now().ticks - started.ticks < 20 * 10'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const DateTime before = DateTime::now();
    for (const NodeId& node : {NodeId{0, ns0::ServerStatusCurrentTime}, NodeId{0, ns0::ServerStatus}}) {
        SCOPED_TRACE(node_id_text(node));
        const auto got = read_one(s, node);
        ASSERT_TRUE(got && got->server_timestamp && got->source_timestamp);
        EXPECT_GE(got->server_timestamp->ticks, before.ticks);
        EXPECT_GE(got->source_timestamp->ticks, before.ticks);
    }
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

// Every step of every path counts against the operations a request may ask
// for, so that one long path cannot hold the address space.
TEST_F(ServerTest, TranslateCountsEveryStepAgainstTheOperationLimit) {
    auto c = config(true, false);
    c.limits.operations_per_request = 100;
    start(std::move(c));
    RawSession s(url_);
    const struct {
        int paths;
        int steps;  // per path
        StatusCode result;
    } cases[] = {
        {1, 100, status::Good},
        {1, 101, status::BadTooManyOperations},
        {3, 34, status::BadTooManyOperations},
        {3, 33, status::Good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x {}", c.paths, c.steps));
        auto translated = s.request(554, [&](Encoder& e) {
            e.int32(c.paths);
            for (int p = 0; p < c.paths; ++p) {
                e.node_id(NodeId{0, ns0::RootFolder});
                e.int32(c.steps);
                for (int i = 0; i < c.steps; ++i) {
                    e.node_id(NodeId{});
                    e.boolean(false);
                    e.boolean(false);
                    e.qualified_name(QualifiedName{0, UaString("Objects")});
                }
            }
        });
        if (c.result.is_bad()) {
            ASSERT_FALSE(translated);
            EXPECT_EQ(translated.error().status, c.result);
            continue;
        }
        ASSERT_TRUE(translated) << translated.error().text();
        Decoder d = translated->body();
        EXPECT_EQ(skip_header(d), status::Good);
    }
}

// A type node holds a reference from every instance: paging through them
// finds every one, those added meanwhile too, and a request that walks such
// a node over and over is refused once it has looked at its share.
TEST_F(ServerTest, ATypeNodeOfManyInstancesIsPagedAndWalkingItIsBounded) {
    std::uint32_t inserted = 0;
    const auto add_instances = [&](std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i, ++inserted) {
            Node v;
            v.id = NodeId{ns_, fmt::format("v{}", inserted)};
            v.node_class = NodeClass::variable;
            v.browse_name = QualifiedName{ns_, UaString("v")};
            v.data_type = NodeId{0, ns0::Double};
            v.value = value_of(Variant::scalar(1.0));
            v.references = {{NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::BaseDataVariableType}}};
            ASSERT_TRUE(space_->insert(v));
        }
    };
    add_instances(3000);
    auto c = config(true, false);
    c.limits.references_per_request = 20'000;
    start(std::move(c));
    RawSession s(url_);
    const NodeId type{0, ns0::BaseDataVariableType};

    struct Page {
        StatusCode status;
        std::vector<std::uint8_t> point;
        std::vector<std::string> targets;
    };
    const auto read_page = [](Decoder& d) {
        Page p;
        EXPECT_EQ(skip_header(d), status::Good);
        EXPECT_EQ(d.int32(), 1);
        p.status = d.status_code();
        p.point = d.byte_string().bytes.value_or(std::vector<std::uint8_t>{});
        const std::int32_t refs = d.int32();
        for (std::int32_t i = 0; i < refs && d.ok(); ++i) {
            d.node_id();
            d.boolean();
            p.targets.push_back(node_id_text(d.expanded_node_id().node_id));
            d.qualified_name();
            d.localized_text();
            d.int32();
            d.expanded_node_id();
        }
        EXPECT_TRUE(d.ok());
        return p;
    };
    const auto browse = [&](int nodes, std::int32_t direction) {
        return s.request(527, [&](Encoder& e) {
            e.node_id(NodeId{});
            e.date_time(DateTime{});
            e.uint32(0);
            e.uint32(1000);
            e.int32(nodes);
            for (int i = 0; i < nodes; ++i) {
                e.node_id(type);
                e.int32(direction);
                e.node_id(NodeId{0, ns0::HasTypeDefinition});
                e.boolean(false);
                e.uint32(0);
                e.uint32(0x3F);
            }
        });
    };

    // Every instance once, in the order made, those made between pages too.
    auto first = browse(1, 1);
    ASSERT_TRUE(first) << first.error().text();
    Decoder d = first->body();
    auto page = read_page(d);
    std::vector<std::string> seen = page.targets;
    bool added = false;
    while (!page.point.empty()) {
        if (!added) {
            add_instances(5);
            added = true;
        }
        auto answered = s.request(533, [&](Encoder& e) {
            e.boolean(false);
            e.int32(1);
            e.byte_string(ByteString{page.point});
        });
        ASSERT_TRUE(answered) << answered.error().text();
        Decoder next = answered->body();
        page = read_page(next);
        EXPECT_EQ(page.status, status::Good);
        seen.insert(seen.end(), page.targets.begin(), page.targets.end());
    }
    // The server's own variables of the type come first.
    const std::string ours = node_id_text(NodeId{ns_, "v"});
    std::erase_if(seen, [&](const std::string& id) { return !id.starts_with(ours); });
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < inserted; ++i) expected.push_back(node_id_text(NodeId{ns_, fmt::format("v{}", i)}));
    EXPECT_EQ(seen, expected);

    // From the type to its instances and back, `steps` steps in all.
    const auto translate = [&](int steps) {
        return s.request(554, [&](Encoder& e) {
            e.int32(1);
            e.node_id(type);
            e.int32(steps);
            for (int i = 0; i < steps; ++i) {
                const bool inverse = i % 2 == 0;
                e.node_id(NodeId{});
                e.boolean(inverse);
                e.boolean(false);
                e.qualified_name(inverse ? QualifiedName{ns_, UaString("v")}
                                         : QualifiedName{0, UaString("BaseDataVariableType")});
            }
        });
    };
    // Walking the type node again and again costs its references each time.
    const struct {
        const char* what;
        std::function<UaResult<ServiceResponse>()> send;
        bool refused;
    } cases[] = {
        {"browse forward, 5 times", [&] { return browse(5, 0); }, false},
        {"browse forward, 10 times", [&] { return browse(10, 0); }, true},
        {"translate, 2 steps", [&] { return translate(2); }, false},
        {"translate, 10 steps", [&] { return translate(10); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answered = c.send();
        if (c.refused) {
            ASSERT_FALSE(answered);
            EXPECT_EQ(answered.error().status, status::BadTooManyOperations);
        } else {
            EXPECT_TRUE(answered) << answered.error().text();
        }
    }
}

// A browse that asks for each target's type looks at the target's own
// references: those count against the request's share as well.
TEST_F(ServerTest, TheTypeOfEachTargetCountsTheReferencesItLooksAt) {
    Node object;
    object.id = NodeId{ns_, "wide"};
    object.node_class = NodeClass::object;
    object.browse_name = QualifiedName{ns_, UaString("wide")};
    for (int i = 0; i < 2000; ++i)
        object.references.push_back({NodeId{0, ns0::HasComponent}, true, NodeId{ns_, fmt::format("part{}", i)}});
    object.references.push_back({NodeId{0, ns0::HasTypeDefinition}, true, NodeId{0, ns0::BaseObjectType}});
    ASSERT_TRUE(space_->insert(object));
    Node folder;
    folder.id = NodeId{ns_, "holder"};
    folder.node_class = NodeClass::object;
    folder.browse_name = QualifiedName{ns_, UaString("holder")};
    folder.references = {{NodeId{0, ns0::Organizes}, true, object.id}};
    ASSERT_TRUE(space_->insert(folder));
    auto c = config(true, false);
    c.limits.references_per_request = 1000;
    start(std::move(c));
    RawSession s(url_);
    const auto browse = [&](std::uint32_t result_mask) {
        return s.request(527, [&](Encoder& e) {
            e.node_id(NodeId{});
            e.date_time(DateTime{});
            e.uint32(0);
            e.uint32(0);
            e.int32(1);
            e.node_id(folder.id);
            e.int32(0);
            e.node_id(NodeId{});
            e.boolean(true);
            e.uint32(0);
            e.uint32(result_mask);
        });
    };
    EXPECT_TRUE(browse(0x1F)) << "without the type, one reference is looked at";
    const auto typed = browse(0x3F);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().status, status::BadTooManyOperations);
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

    // A keep-alive carries no value.
    auto next_value = [&]() -> std::optional<double> {
        const auto values = published_values(s, 42);
        if (values.empty() || !values.back().value) return std::nullopt;
        return std::get<double>(values.back().value->values.at(0));
    };
    EXPECT_EQ(next_value(), 1200.5);
    ASSERT_EQ(space_->write_value(NodeId{ns_, std::string("m1.spindle.speed")}, value_of(Variant::scalar(99.0))),
              status::Good);
    std::optional<double> seen;
    for (int i = 0; i < 20 && seen != 99.0; ++i) seen = next_value();
    EXPECT_EQ(seen, 99.0);
}

// The notifications of a NotificationMessage that starts after `d`'s
// sequence number and publish time.
std::size_t notifications_in(Decoder& d) {
    std::size_t total = 0;
    const std::int32_t parts = d.int32();
    for (std::int32_t i = 0; i < parts && d.ok(); ++i) {
        const ExtensionObject data = d.extension_object();
        if (data.type_id != NodeId{0, type_id::DataChangeNotification}) continue;
        Decoder n(data.body);
        total += static_cast<std::size_t>(std::max(n.int32(), 0));
    }
    return total;
}

// A subscription publishing every 20 ms (lifetime 1000, keep-alive 10) with
// `max_notifications` a publish at most (0: none of its own); its id, or
// none when the request failed (the test has then failed).
std::optional<std::uint32_t> create_subscription(RawSession& s, std::uint32_t max_notifications) {
    auto created = s.request(787, [&](Encoder& e) {
        e.float64(20);
        e.uint32(1000);
        e.uint32(10);
        e.uint32(max_notifications);
        e.boolean(true);
        e.byte(0);
    });
    EXPECT_TRUE(created) << created.error().text();
    if (!created) return std::nullopt;
    Decoder d = created->body();
    skip_header(d);
    return d.uint32();
}

// Monitors `node`'s value `count` times over, client handles 1 to `count`,
// each reporting every change (sampling 20 ms, a queue of one).
UaResult<ServiceResponse> monitor_values(RawSession& s, std::uint32_t subscription, const NodeId& node,
                                         std::uint32_t count) {
    return s.request(751, [&](Encoder& e) {
        e.uint32(subscription);
        e.int32(2);
        e.int32(static_cast<std::int32_t>(count));
        for (std::uint32_t handle = 1; handle <= count; ++handle) {
            e.node_id(node);
            e.uint32(kAttributeValue);
            e.int32(-1);
            e.qualified_name(QualifiedName{});
            e.int32(2);
            e.uint32(handle);
            e.float64(20);
            e.extension_object(ExtensionObject{});
            e.uint32(1);
            e.boolean(true);
        }
    });
}

// A client that acknowledges nothing: what is kept for its Republish holds
// no more notifications than the subscription's queue may, however the
// client sized its messages.
TEST_F(ServerTest, MessagesKeptForRepublishHoldNoMoreThanTheQueueMay) {
    auto c = config(true, false);
    c.limits.notifications_per_subscription = 10;
    start(std::move(c));
    for (const std::uint32_t max_notifications : {0u, 5u, 20u}) {
        SCOPED_TRACE(max_notifications);
        RawSession s(url_);
        const auto created = create_subscription(s, max_notifications);
        ASSERT_TRUE(created);
        const std::uint32_t subscription = *created;
        // Ten items on one variable: every change of it is ten notifications.
        auto items = monitor_values(s, subscription, NodeId{ns_, std::string("m1.spindle.speed")}, 10);
        ASSERT_TRUE(items) << items.error().text();
        std::vector<std::uint32_t> available;
        for (int change = 0; change < 12; ++change) {
            ASSERT_EQ(space_->write_value(NodeId{ns_, std::string("m1.spindle.speed")},
                                          value_of(Variant::scalar(100.0 + change))),
                      status::Good);
            auto answer = s.request(826, [](Encoder& e) { e.int32(0); });
            ASSERT_TRUE(answer) << answer.error().text();
            Decoder p = answer->body();
            skip_header(p);
            p.uint32();
            available = p.array<std::uint32_t>([](Decoder& x) { return x.uint32(); }, 4);
            ASSERT_TRUE(p.ok());
        }
        std::size_t kept = 0;
        for (const std::uint32_t sequence : available) {
            auto again = s.request(832, [&](Encoder& e) {  // Republish
                e.uint32(subscription);
                e.uint32(sequence);
            });
            ASSERT_TRUE(again) << again.error().text();
            Decoder r = again->body();
            skip_header(r);
            r.uint32();
            r.date_time();
            kept += notifications_in(r);
        }
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, 10u);
    }
}

// One Publish answered: its `more` flag and each data change's client
// handle and value; none when the answer is not a good PublishResponse.
struct PublishedChanges {
    bool more = false;
    std::vector<std::pair<std::uint32_t, DataValue>> changes;
};
std::optional<PublishedChanges> publish_changes(RawSession& s) {
    auto answer = s.request(826, [](Encoder& e) { e.int32(0); });
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer || answer->type != type_id::PublishResponse) return std::nullopt;
    Decoder p = answer->body();
    if (skip_header(p) != status::Good) return std::nullopt;
    PublishedChanges out;
    p.uint32();
    p.array<std::uint32_t>([](Decoder& x) { return x.uint32(); }, 4);
    out.more = p.boolean();
    p.uint32();
    p.date_time();
    const std::int32_t notifications = p.int32();
    for (std::int32_t i = 0; i < notifications && p.ok(); ++i) {
        const ExtensionObject data = p.extension_object();
        Decoder n(data.body);
        const std::int32_t count = n.int32();
        for (std::int32_t k = 0; k < count && n.ok(); ++k) {
            const std::uint32_t handle = n.uint32();
            out.changes.emplace_back(handle, n.data_value());
        }
    }
    if (!p.ok()) return std::nullopt;
    return out;
}

// Changes that together outgrow the largest message the client takes come
// over several answers, each within it, the rest waiting on the queue:
// taken off it into one answer the client cannot receive, they were lost,
// and their Republish copy too.
TEST_F(ServerTest, NotificationsBeyondTheClientsMessageSizeComeInTheNextAnswers) {
    start(config(true, false));
    ChannelOptions small;
    small.limits.max_message_size = 64 * 1024;
    RawSession s(url_, small);
    // No limit of its own on notifications.
    const auto created = create_subscription(s, 0);
    ASSERT_TRUE(created);
    const std::uint32_t subscription = *created;
    const NodeId node{ns_, std::string("m1.spindle.speed")};
    ASSERT_EQ(space_->write_value(node, value_of(Variant::scalar(UaString(std::string(2000, 'v'))))), status::Good);
    constexpr std::uint32_t kItems = 100;
    auto items = monitor_values(s, subscription, node, kItems);
    ASSERT_TRUE(items) << items.error().text();

    std::set<std::uint32_t> delivered;
    bool more_seen = false;
    for (int publish = 0; publish < 20 && delivered.size() < kItems; ++publish) {
        const auto published = publish_changes(s);
        ASSERT_TRUE(published);
        more_seen = published->more || more_seen;
        for (const auto& [handle, value] : published->changes) {
            delivered.insert(handle);
            EXPECT_TRUE(value.value.has_value());
        }
    }
    EXPECT_TRUE(more_seen);
    EXPECT_EQ(delivered.size(), kItems);
}

// A subscription of more items than its queue's bound still delivers every
// item's value, none marked as overflowing: the bound drops an item's own
// history, never another item's only value.
TEST_F(ServerTest, MoreItemsThanTheQueueBoundEachDeliverTheirValue) {
    auto c = config(true, false);
    c.limits.notifications_per_subscription = 4;
    start(std::move(c));
    RawSession s(url_);
    const auto created = create_subscription(s, 0);
    ASSERT_TRUE(created);
    constexpr std::uint32_t kItems = 6;
    auto items = monitor_values(s, *created, NodeId{ns_, std::string("m1.spindle.speed")}, kItems);
    ASSERT_TRUE(items) << items.error().text();
    std::set<std::uint32_t> delivered;
    bool overflow = false;
    for (int publish = 0; publish < 4 && delivered.size() < kItems; ++publish) {
        const auto published = publish_changes(s);
        ASSERT_TRUE(published);
        for (const auto& [handle, value] : published->changes) {
            delivered.insert(handle);
            // The overflow bit of the status code's info bits.
            overflow = overflow || (value.status && (value.status->code & 0x0480u) == 0x0480u);
        }
    }
    EXPECT_EQ(delivered.size(), kItems);
    EXPECT_FALSE(overflow);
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

// One UA-TCP message read off a raw connection.
struct RawMessage {
    MessageType type = MessageType::error;
    std::vector<std::uint8_t> body;
};

UaResult<RawMessage> next_message(TcpSocket& socket, Deadline deadline) {
    std::array<std::uint8_t, kHeaderSize> head{};
    if (auto got = socket.receive_exact(head, deadline); !got) return std::unexpected(got.error());
    auto header = read_chunk_header(head, 1u << 20);
    if (!header) return std::unexpected(header.error());
    RawMessage message{header->type, std::vector<std::uint8_t>(header->size - kHeaderSize)};
    if (auto got = socket.receive_exact(message.body, deadline); !got) return std::unexpected(got.error());
    return message;
}

UaResult<void> send_hello(TcpSocket& socket, const std::string& url) {
    Hello hello;
    hello.endpoint_url = url;
    return socket.send_all(encode_hello(hello), in_seconds(5));
}

// The server sends an Error message with `expected` and closes the connection.
void expect_error_and_close(TcpSocket& socket, StatusCode expected) {
    auto got = next_message(socket, in_seconds(5));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->type, MessageType::error);
    auto error = decode_error(got->body);
    ASSERT_TRUE(error) << error.error().text();
    EXPECT_EQ(error->error, expected) << error->reason;
    auto after = next_message(socket, in_seconds(5));
    ASSERT_FALSE(after) << "the server kept the connection open";
    EXPECT_EQ(after.error().status, status::BadConnectionClosed) << after.error().text();
}

// Past the connection limit a new connection is told the server is too busy
// and gets no thread; a connection that ends frees its place.
TEST_F(ServerTest, ConnectionsPastTheLimitAreToldTheServerIsTooBusy) {
    auto c = config(true, false);
    c.limits.max_connections = 2;
    start(std::move(c));
    const auto address = parse_endpoint_url(url_);
    ASSERT_TRUE(address) << address.error().text();
    struct Step {
        const char* what;
        bool first_leaves_before;
        bool served;
    };
    const Step steps[] = {
        {"first", false, true},
        {"second", false, true},
        {"third, past the limit", false, false},
        {"fourth, still past the limit", false, false},
        {"after the first left", true, true},
        {"past the limit again", false, false},
    };
    std::vector<TcpSocket> connections;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.first_leaves_before) {
            connections.front().close();
            // The bound only turns a connection that never ends into a failure.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (server_->connection_threads() > 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_EQ(server_->connection_threads(), 1u);
        }
        auto socket = TcpSocket::connect(*address, in_seconds(5));
        ASSERT_TRUE(socket) << socket.error().text();
        ASSERT_TRUE(send_hello(*socket, url_));
        if (step.served) {
            auto ack = next_message(*socket, in_seconds(5));
            ASSERT_TRUE(ack) << ack.error().text();
            EXPECT_EQ(ack->type, MessageType::acknowledge);
        } else {
            expect_error_and_close(*socket, status::BadTcpServerTooBusy);
        }
        EXPECT_LE(server_->connection_threads(), 2u);
        connections.push_back(std::move(*socket));
    }
}

// A connection that goes quiet before its Hello, or after it without opening
// a secure channel, is closed instead of holding its thread for ever.
TEST_F(ServerTest, AConnectionSilentBeforeItsChannelIsOpenIsClosed) {
    auto c = config(true, false);
    c.limits.handshake_timeout_ms = 200;
    start(std::move(c));
    const auto address = parse_endpoint_url(url_);
    ASSERT_TRUE(address) << address.error().text();
    for (bool hello : {false, true}) {
        SCOPED_TRACE(hello ? "after its Hello" : "before its Hello");
        auto socket = TcpSocket::connect(*address, in_seconds(5));
        ASSERT_TRUE(socket) << socket.error().text();
        if (hello) {
            ASSERT_TRUE(send_hello(*socket, url_));
            auto ack = next_message(*socket, in_seconds(5));
            ASSERT_TRUE(ack) << ack.error().text();
            EXPECT_EQ(ack->type, MessageType::acknowledge);
        }
        expect_error_and_close(*socket, status::BadTimeout);
    }
}

// Connections that open a channel and never log in, whatever they ask for
// meanwhile, give their places back, so that a client that does log in
// gets one.
TEST_F(ServerTest, ChannelsThatNeverLogInGiveTheirPlacesBack) {
    auto c = config(true, true);
    c.limits.max_connections = 2;
    c.limits.handshake_timeout_ms = 200;
    start(std::move(c));
    enum class Holds { silence, endpoints, new_sessions };
    const std::pair<const char*, Holds> cases[] = {{"a plain channel that says nothing", Holds::silence},
                                                   {"a plain channel that asks for endpoints", Holds::endpoints},
                                                   {"sessions created anew and never activated", Holds::new_sessions}};
    for (const auto& [name, holds] : cases) {
        SCOPED_TRACE(name);
        std::atomic<bool> done{false};
        std::vector<std::thread> holders;
        for (int i = 0; i < 2; ++i) {
            auto channel = SecureChannel::open(url_, ChannelOptions{}, in_seconds(5));
            ASSERT_TRUE(channel) << channel.error().text();
            holders.emplace_back([&, holds, channel = std::shared_ptr<SecureChannel>(std::move(*channel))] {
                while (!done.load() && channel->is_open()) {
                    if (holds == Holds::endpoints) {
                        GetEndpointsRequest ask;
                        ask.endpoint_url = url_;
                        Encoder e;
                        encode(e, ask);
                        (void)channel->call(type_id::GetEndpointsRequest, e.take(), in_seconds(2));
                    } else if (holds == Holds::new_sessions) {
                        CreateSessionRequest create;
                        create.endpoint_url = url_;
                        create.session_name = "never logs in";
                        create.requested_session_timeout = 3'600'000;
                        (void)channel->call(type_id::CreateSessionRequest, RawSession::encode_body(create),
                                            in_seconds(2));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        UaResult<std::unique_ptr<Client>> connected = ua_fail(status::BadTcpServerTooBusy, "not tried");
        while (std::chrono::steady_clock::now() < give_up) {
            connected = Client::connect(client("None", MessageSecurityMode::none), in_seconds(10));
            if (connected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        done = true;
        for (auto& t : holders) t.join();
        ASSERT_TRUE(connected) << connected.error().text();
        EXPECT_EQ(read_speed(**connected), 1200.5);
        (*connected)->close(in_seconds(5));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server_->connection_threads() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A channel whose token has run out, a quarter of its lifetime of grace for a
// late renewal included, is closed even when its client says nothing more.
TEST_F(ServerTest, ASilentChannelIsClosedOnceItsTokenHasExpired) {
    const auto ahead = start_with_clock(config(true, false));
    ChannelOptions options;
    options.requested_lifetime_ms = 10'000;
    auto channel = SecureChannel::open(url_, options, in_seconds(5));
    ASSERT_TRUE(channel) << channel.error().text();
    ASSERT_EQ((*channel)->revised_lifetime(), std::chrono::milliseconds(10'000));
    ahead->store(10'000 * 5 / 4);
    auto answer = (*channel)->receive_response(in_seconds(5));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, status::BadSecureChannelTokenUnknown) << answer.error().text();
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

// Stands between our client and our server and edits the values of every
// Read answer on their way back, as a server that answers another count of
// values than it was asked for would. Channels without security only: their
// bodies travel in the clear.
class ReadAnswerEditor {
public:
    using Edit = std::function<void(std::vector<DataValue>&)>;

    ReadAnswerEditor(std::uint16_t server_port, Edit edit) : server_port_(server_port), edit_(std::move(edit)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        url_ = fmt::format("opc.tcp://127.0.0.1:{}/", ntohs(address.sin_port));
        thread_ = std::thread([this] { run(); });
    }
    ~ReadAnswerEditor() {
        stop_ = true;
        thread_.join();
        for (auto& link : links_) drop(link);
        ::close(listener_);
    }
    ReadAnswerEditor(const ReadAnswerEditor&) = delete;
    ReadAnswerEditor& operator=(const ReadAnswerEditor&) = delete;

    const std::string& url() const { return url_; }

private:
    struct Link {
        int client = -1;
        int server = -1;
        std::vector<std::uint8_t> answers;  // from the server, not yet a whole message
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static void send_all(int fd, std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    static void drop(Link& link) {
        for (int* fd : {&link.client, &link.server}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    void run() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& link : links_) {
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Link& link = links_[(i - 1) / 2];
                const bool from_client = (i - 1) % 2 == 0;
                const int from = from_client ? link.client : link.server;
                if (from < 0) continue;  // dropped with its other end this turn
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    drop(link);
                    continue;
                }
                const auto got = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
                if (from_client) {
                    send_all(link.server, got);
                    continue;
                }
                link.answers.insert(link.answers.end(), got.begin(), got.end());
                forward_answers(link);
            }
            if (fds[0].revents & POLLIN) accept_one();
        }
    }
    void accept_one() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = loopback(server_port_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        links_.push_back(Link{client, server, {}});
    }
    // Every whole message in the buffer goes on, a Read answer edited.
    void forward_answers(Link& link) {
        while (link.answers.size() >= kHeaderSize) {
            Decoder header(std::span<const std::uint8_t>(link.answers).subspan(4, 4));
            const std::size_t size = header.uint32();
            if (size < kHeaderSize || link.answers.size() < size) return;
            const auto end = link.answers.begin() + static_cast<std::ptrdiff_t>(size);
            std::vector<std::uint8_t> message(link.answers.begin(), end);
            link.answers.erase(link.answers.begin(), end);
            send_all(link.client, edited(std::move(message)));
        }
    }
    std::vector<std::uint8_t> edited(std::vector<std::uint8_t> message) const {
        // A message without security: the chunk header, the channel and token
        // ids, the sequence number and the request id, then the body.
        constexpr std::size_t kBodyAt = 24;
        if (message.size() <= kBodyAt || std::memcmp(message.data(), "MSGF", 4) != 0) return message;
        const auto before_body = std::span<const std::uint8_t>(message).first(kBodyAt);
        Decoder d(std::span<const std::uint8_t>(message).subspan(kBodyAt));
        if (d.node_id() != NodeId{0, type_id::ReadResponse}) return message;
        ReadResponse response = decode_read_response(d);
        if (!d.ok()) return message;
        edit_(response.results);
        Encoder e;
        e.raw(before_body);
        e.node_id(NodeId{0, type_id::ReadResponse});
        encode(e, response);
        e.patch_uint32(4, static_cast<std::uint32_t>(e.bytes().size()));
        return e.take();
    }

    std::uint16_t server_port_;
    Edit edit_;
    int listener_ = -1;
    std::string url_;
    std::vector<Link> links_;  // only the relay's thread touches them until it ends
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Fewer values than items: those there are, in order, and the caller tells
// which items went without; more values than items: the items' own.
TEST_F(ServerTest, AReadAnswerOfAnotherCountGivesTheValuesOfTheItemsAskedFor) {
    start(config(true, false));
    const auto server_port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
    struct Case {
        const char* what;
        ReadAnswerEditor::Edit edit;
        std::size_t values;
    };
    const Case cases[] = {
        {"one value short", [](std::vector<DataValue>& v) { v.pop_back(); }, 2},
        {"one value more", [](std::vector<DataValue>& v) { v.push_back(v.front()); }, 3},
    };
    ReadValueId speed;
    speed.node_id = NodeId{ns_, std::string("m1.spindle.speed")};
    ReadValueId unknown;
    unknown.node_id = NodeId{ns_, std::string("m1.nothing")};
    const ReadValueId items[] = {speed, unknown, speed};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadAnswerEditor editor(server_port, c.edit);
        auto settings = client("None", MessageSecurityMode::none);
        settings.endpoint_url = editor.url();
        auto connected = Client::connect(settings, in_seconds(10));
        ASSERT_TRUE(connected) << connected.error().text();
        auto values = (*connected)->read(items, in_seconds(5));
        ASSERT_TRUE(values) << values.error().text();
        ASSERT_EQ(values->size(), c.values);
        EXPECT_TRUE((*values)[0].value == Variant::scalar(1200.5));
        EXPECT_EQ((*values)[1].status.value_or(StatusCode{}), status::BadNodeIdUnknown);
        (*connected)->close(in_seconds(5));
    }
}

// The info bits a value carries when its item's queue overflowed.
constexpr std::uint32_t kInfoOverflow = 0x0480;

ExtensionObject data_change_filter(DataChangeTrigger trigger, DeadbandType deadband, double value) {
    Encoder body;
    body.int32(static_cast<std::int32_t>(trigger));
    body.uint32(static_cast<std::uint32_t>(deadband));
    body.float64(value);
    return ExtensionObject{NodeId{0, type_id::DataChangeFilter}, ExtensionObject::Encoding::binary, body.take()};
}

// An EventFilter selecting nothing, with an empty where clause.
ExtensionObject event_filter() {
    Encoder body;
    body.int32(0);
    body.int32(0);
    return ExtensionObject{NodeId{0, std::uint32_t{727}}, ExtensionObject::Encoding::binary, body.take()};
}

// Monitored items driven by raw requests on the speed variable. With no floor on the sampling interval an item
// is sampled on every turn of its connection, and a connection turns after each request before it answers: so
// once an answer is back, every value written before the request has been sampled.
class MonitoredItemTest : public ServerTest {
protected:
    static constexpr std::uint32_t kHandle = 42;

    struct Item {
        ExtensionObject filter;
        std::uint32_t queue_size = 1;
        bool discard_oldest = true;
        double sampling_ms = 0;
    };

    void start_sampling_every_turn() {
        auto c = config(true, false);
        c.limits.min_sampling_interval_ms = 0;
        start(std::move(c));
    }

    NodeId speed() const { return NodeId{ns_, std::string("m1.spindle.speed")}; }

    static std::uint32_t subscribe(RawSession& s, double interval_ms = 50, std::uint32_t keep_alive = 10) {
        auto created = s.request(787, [&](Encoder& e) {
            e.float64(interval_ms);
            e.uint32(1000);
            e.uint32(keep_alive);
            e.uint32(0);
            e.boolean(true);
            e.byte(0);
        });
        EXPECT_TRUE(created) << created.error().text();
        if (!created) return 0;
        Decoder d = created->body();
        skip_header(d);
        return d.uint32();
    }

    static void encode_parameters(Encoder& e, const Item& item) {
        e.uint32(kHandle);
        e.float64(item.sampling_ms);
        e.extension_object(item.filter);
        e.uint32(item.queue_size);
        e.boolean(item.discard_oldest);
    }

    // The status and id of one new item on the speed variable.
    std::pair<StatusCode, std::uint32_t> monitor(RawSession& s, std::uint32_t subscription, const Item& item,
                                                 std::int32_t mode = 2) const {
        const NodeId node = speed();
        auto created = s.request(751, [&](Encoder& e) {
            e.uint32(subscription);
            e.int32(2);
            e.int32(1);
            e.node_id(node);
            e.uint32(kAttributeValue);
            e.int32(-1);
            e.qualified_name(QualifiedName{});
            e.int32(mode);
            encode_parameters(e, item);
        });
        EXPECT_TRUE(created) << created.error().text();
        if (!created) return {status::Bad, 0};
        Decoder d = created->body();
        skip_header(d);
        EXPECT_EQ(d.int32(), 1);
        const StatusCode result = d.status_code();
        const std::uint32_t id = d.uint32();
        EXPECT_TRUE(d.ok());
        return {result, id};
    }

    static StatusCode modify(RawSession& s, std::uint32_t subscription, std::uint32_t id, const Item& item) {
        auto modified = s.request(763, [&](Encoder& e) {
            e.uint32(subscription);
            e.int32(2);
            e.int32(1);
            e.uint32(id);
            encode_parameters(e, item);
        });
        EXPECT_TRUE(modified) << modified.error().text();
        if (!modified) return status::Bad;
        Decoder d = modified->body();
        skip_header(d);
        EXPECT_EQ(d.int32(), 1);
        return d.status_code();
    }

    // Writes the speed and waits for a Read answer, by which the new value has been sampled.
    void change(RawSession& s, double value) {
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(value))), status::Good);
        auto read = read_value(s, speed());
        ASSERT_TRUE(read) << read.error().text();
    }

    static StatusCode set_mode(RawSession& s, std::uint32_t subscription, std::uint32_t id, std::int32_t mode) {
        auto set = s.request(769, [&](Encoder& e) {
            e.uint32(subscription);
            e.int32(mode);
            e.int32(1);
            e.uint32(id);
        });
        EXPECT_TRUE(set) << set.error().text();
        if (!set) return status::Bad;
        Decoder d = set->body();
        skip_header(d);
        EXPECT_EQ(d.int32(), 1);
        return d.status_code();
    }

    static StatusCode remove(RawSession& s, std::uint32_t subscription, std::uint32_t id) {
        auto removed = s.request(781, [&](Encoder& e) {
            e.uint32(subscription);
            e.int32(1);
            e.uint32(id);
        });
        EXPECT_TRUE(removed) << removed.error().text();
        if (!removed) return status::Bad;
        Decoder d = removed->body();
        skip_header(d);
        EXPECT_EQ(d.int32(), 1);
        return d.status_code();
    }

    static std::vector<DataValue> published(RawSession& s) { return published_values(s, kHandle); }

    static std::vector<double> numbers(const std::vector<DataValue>& values) {
        std::vector<double> out;
        for (const auto& v : values) out.push_back(v.value ? std::get<double>(v.value->values.at(0)) : -1);
        return out;
    }
};

// A filter the server would not apply must be refused, not answered Good and ignored.
TEST_F(MonitoredItemTest, FiltersTheServerCannotApplyAreRefusedOnCreateAndOnModify) {
    start_sampling_every_turn();
    RawSession s(url_);
    const std::uint32_t subscription = subscribe(s);
    struct Case {
        const char* what;
        ExtensionObject filter;
        StatusCode expected;
    };
    const Case cases[] = {
        {"no filter", ExtensionObject{}, status::Good},
        {"no deadband", data_change_filter(DataChangeTrigger::status_value, DeadbandType::none, 0), status::Good},
        {"absolute 0.5", data_change_filter(DataChangeTrigger::status_value, DeadbandType::absolute, 0.5),
         status::Good},
        {"absolute -1", data_change_filter(DataChangeTrigger::status_value, DeadbandType::absolute, -1),
         status::BadDeadbandFilterInvalid},
        {"unknown deadband type", data_change_filter(DataChangeTrigger::status_value, static_cast<DeadbandType>(7), 1),
         status::BadDeadbandFilterInvalid},
        {"percent 10, no EURange", data_change_filter(DataChangeTrigger::status_value, DeadbandType::percent, 10),
         status::BadMonitoredItemFilterUnsupported},
        {"event filter", event_filter(), status::BadFilterNotAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(monitor(s, subscription, Item{c.filter}).first, c.expected);
        const auto [created, id] = monitor(s, subscription, Item{});
        ASSERT_EQ(created, status::Good);
        EXPECT_EQ(modify(s, subscription, id, Item{c.filter}), c.expected);
    }
}

TEST_F(MonitoredItemTest, AnItemReportsOnlyTheChangesItsFilterLetsThrough) {
    start_sampling_every_turn();
    struct Case {
        const char* what;
        ExtensionObject filter;
        std::vector<double> reported;  // of 10, 10.4, 11.5
    };
    const Case cases[] = {
        {"absolute deadband 1.0", data_change_filter(DataChangeTrigger::status_value, DeadbandType::absolute, 1.0),
         {10, 11.5}},
        {"status changes only", data_change_filter(DataChangeTrigger::status, DeadbandType::none, 0), {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(10.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s);
        ASSERT_EQ(monitor(s, subscription, Item{c.filter, 10}).first, status::Good);
        change(s, 10.4);
        change(s, 11.5);
        EXPECT_EQ(numbers(published(s)), c.reported);
    }
}

// An item that starts reporting, from sampling or disabled, reports the
// value it holds then, though that did not change: the client never had it,
// or had it before it stopped listening.
TEST_F(MonitoredItemTest, AnItemThatStartsReportingReportsItsValue) {
    start_sampling_every_turn();
    const struct {
        const char* what;
        std::int32_t created;
        std::vector<std::int32_t> then;
    } cases[] = {
        {"created sampling", 1, {2}},
        {"created disabled", 0, {2}},
        {"reporting, disabled, reporting", 2, {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(42.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s);
        const auto [created, id] = monitor(s, subscription, Item{}, c.created);
        ASSERT_EQ(created, status::Good);
        EXPECT_EQ(numbers(published(s)), c.created == 2 ? std::vector<double>{42} : std::vector<double>{});
        for (const std::int32_t mode : c.then) {
            ASSERT_EQ(set_mode(s, subscription, id, mode), status::Good);
            EXPECT_EQ(numbers(published(s)), mode == 2 ? std::vector<double>{42} : std::vector<double>{});
        }
    }
}

// Every service over a list of items or subscriptions holds to the
// operations a request may ask for: a modify or delete walks the queued
// changes for each entry it names.
TEST_F(MonitoredItemTest, ItemAndSubscriptionListsHoldToTheOperationLimit) {
    auto c = config(true, false);
    c.limits.operations_per_request = 100;
    start(std::move(c));
    RawSession s(url_);
    const std::uint32_t subscription = subscribe(s);
    const auto ids = [](Encoder& e, int n) {
        e.int32(n);
        for (int i = 0; i < n; ++i) e.uint32(1'000'000 + static_cast<std::uint32_t>(i));
    };
    const struct {
        const char* what;
        std::uint32_t type;
        std::function<void(Encoder&, int)> body;
    } services[] = {
        {"modify items", 763,
         [&](Encoder& e, int n) {
             e.uint32(subscription);
             e.int32(2);
             e.int32(n);
             for (int i = 0; i < n; ++i) {
                 e.uint32(1'000'000 + static_cast<std::uint32_t>(i));
                 encode_parameters(e, Item{});
             }
         }},
        {"set monitoring mode", 769,
         [&](Encoder& e, int n) {
             e.uint32(subscription);
             e.int32(2);
             ids(e, n);
         }},
        {"delete items", 781,
         [&](Encoder& e, int n) {
             e.uint32(subscription);
             ids(e, n);
         }},
        {"set publishing mode", 799,
         [&](Encoder& e, int n) {
             e.boolean(true);
             ids(e, n);
         }},
        {"delete subscriptions", 847, [&](Encoder& e, int n) { ids(e, n); }},
    };
    for (const auto& service : services) {
        for (const int n : {100, 101}) {
            SCOPED_TRACE(fmt::format("{}, {}", service.what, n));
            auto answered = s.request(service.type, [&](Encoder& e) { service.body(e, n); });
            if (n == 100) {
                EXPECT_TRUE(answered) << answered.error().text();
                continue;
            }
            ASSERT_FALSE(answered);
            EXPECT_EQ(answered.error().status, status::BadTooManyOperations);
        }
    }
}

// NaN equals nothing, itself included: a value held at NaN is reported
// once, and a move to or from it is reported whatever the deadband.
TEST_F(MonitoredItemTest, AValueAtNaNIsReportedOnceAndItsMovesAlways) {
    start_sampling_every_turn();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        ExtensionObject filter;
    } cases[] = {
        {"no filter", ExtensionObject{}},
        {"absolute deadband 0.5", data_change_filter(DataChangeTrigger::status_value, DeadbandType::absolute, 0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(10.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s);
        ASSERT_EQ(monitor(s, subscription, Item{c.filter, 10}).first, status::Good);
        change(s, nan);
        change(s, nan);
        change(s, 10.0);
        std::vector<std::string> reported;
        for (const double v : numbers(published(s))) reported.push_back(fmt::format("{}", v));
        EXPECT_EQ(reported, (std::vector<std::string>{"10", "nan", "10"}));
    }
}

// Three changes into a queue of two before a Publish: the item's own queue
// bounds it, and the value next to the gap says so.
TEST_F(MonitoredItemTest, AFullItemQueueDropsByItsDiscardPolicyAndMarksTheGap) {
    start_sampling_every_turn();
    struct Case {
        const char* what;
        bool discard_oldest;
        std::vector<double> kept;
        std::vector<bool> overflow;
    };
    const Case cases[] = {
        {"discard oldest", true, {2, 3}, {true, false}},
        {"discard newest", false, {1, 3}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(1.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s);
        ASSERT_EQ(monitor(s, subscription, Item{ExtensionObject{}, 2, c.discard_oldest}).first, status::Good);
        change(s, 2);
        change(s, 3);
        const auto values = published(s);
        EXPECT_EQ(numbers(values), c.kept);
        std::vector<bool> overflow;
        for (const auto& v : values) {
            overflow.push_back((v.status.value_or(StatusCode{}).code & kInfoOverflow) == kInfoOverflow);
        }
        EXPECT_EQ(overflow, c.overflow);
    }
}

// Changes queued for an item follow what becomes of it: a smaller queue
// keeps what its policy keeps with the newest value last, and a deleted
// item's changes go with it even when a new item takes its client handle.
TEST_F(MonitoredItemTest, QueuedChangesFollowTheirItemThroughModifyAndDelete) {
    start_sampling_every_turn();
    struct Case {
        const char* what;
        std::optional<Item> modified;   // else deleted and a new item made
        std::vector<double> published;  // after 1 to 4 queued, then 5
    };
    const Case cases[] = {
        {"shrunk to one", Item{ExtensionObject{}, 1}, {5}},
        {"shrunk to two, oldest discarded", Item{ExtensionObject{}, 2, true}, {4, 5}},
        {"shrunk to two, newest discarded", Item{ExtensionObject{}, 2, false}, {1, 5}},
        {"deleted, its handle taken again", std::nullopt, {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(1.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s);
        const auto [created, id] = monitor(s, subscription, Item{ExtensionObject{}, 10});
        ASSERT_EQ(created, status::Good);
        for (double v : {2.0, 3.0, 4.0}) change(s, v);
        if (c.modified) {
            ASSERT_EQ(modify(s, subscription, id, *c.modified), status::Good);
        } else {
            ASSERT_EQ(remove(s, subscription, id), status::Good);
            ASSERT_EQ(monitor(s, subscription, Item{ExtensionObject{}, 10}).first, status::Good);
        }
        change(s, 5);
        EXPECT_EQ(numbers(published(s)), c.published);
    }
}

// A Modify that shortens an interval takes effect from the Modify, not once
// the old, longer interval has run out.
TEST_F(MonitoredItemTest, AShortenedIntervalTakesEffectAtOnce) {
    start_sampling_every_turn();
    {
        SCOPED_TRACE("publishing interval of an hour made 100 ms");
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(1.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s, 3'600'000, 1);
        ASSERT_EQ(monitor(s, subscription, Item{}).first, status::Good);
        auto modified = s.request(793, [&](Encoder& e) {
            e.uint32(subscription);
            e.float64(100);
            e.uint32(1000);
            e.uint32(1);
            e.uint32(0);
            e.byte(0);
        });
        ASSERT_TRUE(modified) << modified.error().text();
        EXPECT_EQ(numbers(published(s)), std::vector<double>{1});
    }
    {
        SCOPED_TRACE("sampling interval of an hour made every turn");
        ASSERT_EQ(space_->write_value(speed(), value_of(Variant::scalar(1.0))), status::Good);
        RawSession s(url_);
        const std::uint32_t subscription = subscribe(s);
        Item hourly{ExtensionObject{}, 10};
        hourly.sampling_ms = 3'600'000;
        const auto [created, id] = monitor(s, subscription, hourly);
        ASSERT_EQ(created, status::Good);
        ASSERT_EQ(modify(s, subscription, id, Item{ExtensionObject{}, 10}), status::Good);
        change(s, 2);
        EXPECT_EQ(numbers(published(s)), (std::vector<double>{1, 2}));
    }
}

}  // namespace
}  // namespace kelm::opcua
