// Rendering of syslog messages, and the sink against socket stand-ins that
// show the bytes exactly: framing, the UDP cut, reconnecting after the
// collector closed the connection, and the permanent TLS trust failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/embedded_roots.hpp"
#include "siem/syslog_sink.hpp"
#include "siem/syslog_transport.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::siem {
namespace {

// Builds an event with a fixed time, so that a test can spell out the timestamp it expects. The id
// still comes from SiemEvent::create, which is why the tests read it from the event and never
// write it as a literal.
SiemEvent event(std::uint8_t severity, std::string message = "m", SiemStream stream = SiemStream::alerts) {
    SiemEvent e = SiemEvent::create(stream, severity, std::move(message), {{"k", "v"}});
    e.time = core::Instant{1772368496, 789123000};  // 2026-03-01T12:34:56.789Z
    return e;
}

TEST(SyslogRender, PriFromFacilityAndSeverity) {
    struct Case {
        std::string_view facility;
        std::uint8_t severity;
        std::string_view pri;
    };
    // The value is facility * 8 + severity. local3 is 19, so 19 * 8 + 6 = 158; auth is 4, so 4 * 8
    // + 2 = 34; a plain number works as well, 23 * 8 + 0 = 184. In the last case severity 9 is
    // above the highest one, 7, and counts as 7: 3 * 8 + 7 = 31.
    const Case cases[] = {{"local3", 6, "<158>"}, {"auth", 2, "<34>"}, {"23", 0, "<184>"}, {"+3", 9, "<31>"}};
    for (const auto& c : cases) {
        auto facility = parse_syslog_facility(c.facility);
        ASSERT_TRUE(facility) << c.facility;
        EXPECT_TRUE(render_syslog_message(event(c.severity), *facility, "h", "app", "1").starts_with(c.pri))
            << c.facility;
    }
}

TEST(SyslogRender, WholeMessage) {
    // The host "edge 1" shows both treatments at once: the header field turns its space into a
    // dash, while the JSON body keeps the name as given.
    const SiemEvent e = event(6);
    EXPECT_EQ(render_syslog_message(e, 16, "edge 1", "kelm-loom", "4242"),
              "<134>1 2026-03-01T12:34:56.789Z edge-1 kelm-loom 4242 alert [kelm-loom@32473 id=\"" + e.id +
                  "\" stream=\"alerts\"] " + json_text(e.to_json("edge 1")));
}

TEST(SyslogRender, Fields) {
    EXPECT_EQ(syslog_field("edge 1", 255), "edge-1");
    // An empty field becomes a lone dash, since an empty one would leave two spaces in a row and
    // shift the fields after it.
    EXPECT_EQ(syslog_field("", 255), "-");
    EXPECT_EQ(syslog_field(std::string(300, 'h'), 255), std::string(255, 'h'));
    EXPECT_EQ(syslog_field("h\xC3\xA9z", 255), "h-z");  // one character, one dash
    // Inside a quoted parameter value the quote, the backslash and the closing bracket each get a
    // backslash in front, because they would otherwise end the value or the element. Other text,
    // UTF-8 included, passes unchanged.
    EXPECT_EQ(sd_param("id", "a\"b]c"), " id=\"a\\\"b\\]c\"");
    EXPECT_EQ(sd_param("p", "x\\y\xC3\xA9"), " p=\"x\\\\y\xC3\xA9\"");
}

TEST(SyslogRender, UdpCutAtACharacterBoundary) {
    const std::string ascii(9000, 'a');
    EXPECT_EQ(udp_cut(ascii).size(), 8000u);
    // A two-byte character across byte 8000 stays whole by leaving it out.
    std::string straddling = std::string(7999, 'a') + "\xC3\xA9" + std::string(100, 'b');
    // The character takes bytes 7999 and 8000 counted from 0. A cut at 8000 would keep only its
    // first half, so the cut moves back to 7999.
    EXPECT_EQ(udp_cut(straddling).size(), 7999u);
    EXPECT_EQ(udp_cut("short"), "short");
    // The brackets only separate an IPv6 address from its port and must not end up in the name
    // that the certificate is checked against.
    EXPECT_EQ(syslog_server_name("[::1]:6514"), "::1");
    EXPECT_EQ(syslog_server_name("logs.example:6514"), "logs.example");
}

// A loopback listener that collects what each accepted connection sends. A
// second one can take the port of one that went away.
class StreamStandIn {
public:
    // Port 0 lets the system choose a free one. Reusing the address matters for a named port:
    // connections of the previous listener may still linger on it, and the bind would fail.
    explicit StreamStandIn(std::uint16_t port = 0) : listener_({.port = port, .reuse_address = true}) {}
    ~StreamStandIn() { close_connection(); }
    std::string address() const { return listener_.address(); }
    std::uint16_t port() const { return listener_.port(); }
    // Accepts one connection (if none is open) and reads until `n` bytes came.
    std::string read(std::size_t n) {
        // A connection or batch that never comes ends the read, not the test.
        const timeval limit{10, 0};
        // An open connection is kept across calls, so a later read goes on in the same stream
        // until close_connection() drops it. The limit on the listening socket bounds the accept,
        // and the one on the connection bounds each recv. If no one connects, conn_ stays -1, recv
        // fails at once and the result is empty.
        if (conn_ < 0) {
            ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            conn_ = ::accept(listener_.fd(), nullptr, nullptr);
            ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        std::string out;
        char buf[65536];
        // The result can be longer than `n`, because a recv takes whatever has arrived. A test
        // that compares it with the expected bytes thus also notices surplus ones that came along.
        while (out.size() < n) {
            ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Setting conn_ back to -1 makes the next read() accept a new connection, and keeps the
    // destructor from closing the same descriptor twice.
    void close_connection() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    void close_listener() { listener_.close(); }

private:
    kelm::test_support::LoopbackSocket listener_;
    int conn_ = -1;
};

// Builds a sink from settings that are expected to be good. If the build returned an error text,
// the check records it and std::get then throws, so no test goes on with a null sink.
std::unique_ptr<SiemSink> sink(SyslogSink settings, std::string host = "edge-1") {
    auto built = build_syslog_sink(settings, std::move(host));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SiemSink>>(built));
    return std::move(std::get<std::unique_ptr<SiemSink>>(built));
}

std::vector<SiemEventPtr> batch_of(std::initializer_list<std::string> messages) {
    std::vector<SiemEventPtr> out;
    for (const auto& m : messages) out.push_back(std::make_shared<const SiemEvent>(event(6, m)));
    return out;
}

// What the sink should send for an event, taken from the renderer itself. It holds only for a sink
// with the host "edge-1" and the default facility, here 16, and in this same process, since the
// process id is part of the message.
std::string message_of(const SiemEventPtr& e) {
    return render_syslog_message(*e, 16, "edge-1", "kelm-loom", std::to_string(::getpid()));
}

TEST(SyslogSink, StreamFramingsAreByteExact) {
    for (auto framing : {SyslogFraming::octet_counting, SyslogFraming::newline}) {
        StreamStandIn collector;
        SyslogSink settings;
        settings.address = collector.address();
        settings.framing = framing;
        auto s = sink(settings);
        auto batch = batch_of({"first", std::string(1234, 'x')});
        std::string expected;
        for (const auto& e : batch) {
            const std::string m = message_of(e);
            // Octet counting puts the byte length and a space in front, so a message "abc" travels
            // as "3 abc"; the other framing ends each message with a newline and would send
            // "abc\n".
            expected += framing == SyslogFraming::octet_counting ? std::to_string(m.size()) + " " + m : m + "\n";
        }
        std::string got;
        // The reader runs beside the send so that the collector is draining while the sink writes.
        // `expected` is complete before the thread starts and `got` is looked at only after the
        // join, so neither needs a lock.
        std::thread reader([&] { got = collector.read(expected.size()); });
        auto failure = s->send(batch);
        reader.join();
        // The streamed text is evaluated only when the check fails, so the empty `failure` of a
        // good send is never dereferenced.
        EXPECT_FALSE(failure) << failure->text;
        EXPECT_EQ(got, expected);
    }
}

// A collector that closed the kept connection, idle or restarting, gets the
// next batch over a new one: a write into the closed stream would succeed
// and lose the batch unseen.
TEST(SyslogSink, TheBatchAfterTheCollectorClosedArrivesOverANewConnection) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "the collector restarts" : "the collector closes an idle connection");
        auto collector = std::make_unique<StreamStandIn>();
        const std::uint16_t port = collector->port();
        SyslogSink settings;
        settings.address = collector->address();
        settings.framing = SyslogFraming::newline;
        auto s = sink(settings);
        auto first = batch_of({"one"});
        // The extra byte is the newline of the framing. Joining before the collector closes makes
        // sure that the first batch was read in full, so the close leaves no unread input behind.
        std::thread reader([&] { collector->read(message_of(first[0]).size() + 1); });
        ASSERT_FALSE(s->send(first));
        reader.join();
        if (restart) {
            collector.reset();
            collector = std::make_unique<StreamStandIn>(port);
        } else {
            collector->close_connection();
        }
        auto again = batch_of({"two"});
        ASSERT_FALSE(s->send(again));
        const std::string expected = message_of(again[0]) + "\n";
        // This read accepts the new connection, as neither branch above leaves one open. Had the
        // batch gone into the old stream, the accept would time out and the text be empty.
        EXPECT_EQ(collector->read(expected.size()), expected);
    }
}

TEST(SyslogSink, ConnectFailuresAndTheirKinds) {
    StreamStandIn closed;
    const std::string address = closed.address();
    // Opening a listener and closing it again gives a port at which nobody listens, so the connect
    // is refused at once and does not run into a time limit.
    closed.close_listener();
    SyslogSink tcp;
    tcp.address = address;
    auto failure = sink(tcp)->send(batch_of({"x"}));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, SiemSendError::Kind::retryable);
    EXPECT_EQ(failure->text, "connect to " + address + ": Connection refused (os error 111)");

    // The TLS cases need a listener although nobody accepts: connect_syslog_tls makes the TCP
    // connection before it reads `ca_cert`, and the system completes that connection from the
    // listen queue. Without it they would end in a refused connect.
    StreamStandIn listening;
    SyslogSink tls;
    tls.address = listening.address();
    tls.protocol = SyslogProtocol::tls;
    tls.ca_cert = "/nonexistent/ca.pem";
    failure = sink(tls)->send(batch_of({"x"}));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, SiemSendError::Kind::permanent);
    EXPECT_EQ(failure->text, "ca_cert /nonexistent/ca.pem: No such file or directory (os error 2)");

    // A damaged block fails the file even after a usable CA: trusting what
    // came before it would hide the damage.
    const std::string roots(core::embedded_public_roots());
    const std::string end_marker = "-----END CERTIFICATE-----\n";
    // Takes everything up to the end of the first certificate in the compiled-in roots, which
    // gives a real CA without a fixture file.
    const std::string one_ca = roots.substr(0, roots.find(end_marker) + end_marker.size());
    const std::string damaged = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const struct {
        const char* name;
        std::string text;
        const char* reason;  // the failure's text after the path; "*" for the reader's own reason
    } files[] = {
        {"a CA, then a damaged block", one_ca + damaged, "*"},
        {"a damaged block alone", damaged, "*"},
        {"no certificate at all", "not a certificate\n", "no usable CA certificate"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = ::testing::TempDir() + "syslog-ca-" + std::to_string(::getpid()) + ".pem";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the sink opens the file.
        std::ofstream(path, std::ios::binary) << f.text;
        tls.ca_cert = path;
        failure = sink(tls)->send(batch_of({"x"}));
        // Removed before the checks, so that a failing ASSERT does not leave the file behind.
        std::remove(path.c_str());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, SiemSendError::Kind::permanent) << failure->text;
        const std::string_view reason(f.reason);
        const std::string head = "ca_cert " + path + ": ";
        if (reason == "*") {
            EXPECT_TRUE(failure->text.starts_with(head)) << failure->text;
            // The exact words belong to OpenSSL and are not pinned down. It is enough that the
            // damage is told apart from a file that simply holds no certificate.
            EXPECT_NE(failure->text, head + "no usable CA certificate");
        } else {
            EXPECT_EQ(failure->text, head + std::string(reason));
        }
    }
}

// Over IPv4 and IPv6 alike: the socket takes the collector's own family.
TEST(SyslogSink, UdpSendsOneCutDatagramPerEvent) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int fd = ::socket(family, SOCK_DGRAM, 0);
        sockaddr_storage a{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(a);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            len = sizeof v6;
        }
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
        // The bind asked for port 0; only now does the address hold the port that the system
        // chose.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                                           : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
        // Asks for room for 1,048,576 bytes, so that both datagrams can wait in the socket until
        // they are read after the send.
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        SyslogSink settings;
        settings.address = (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
        settings.protocol = SyslogProtocol::udp;
        auto batch = batch_of({"short", std::string(9000, 'a')});
        ASSERT_FALSE(sink(settings)->send(batch));
        std::vector<std::string> got;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            // Each recv returns exactly one datagram, so two entries also show that each event
            // travelled on its own.
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_EQ(got[0], message_of(batch[0]));
        // The 8000 bytes count the whole rendered message, header included, not just the 9000
        // characters of the event. All of it is ASCII here, so no character straddles the cut.
        EXPECT_EQ(got[1], message_of(batch[1]).substr(0, 8000));
    }
}

// A batch sent while the collector was down leaves a refusal on the kept
// socket. The next batch, after the collector is back, must not meet it:
// its first datagram would fail and the batch be retried, every other
// event of it arriving twice.
TEST(SyslogSink, UdpBatchAfterTheCollectorCameBackArrivesOnce) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int collector = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(collector, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    getsockname(collector, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(collector);  // down

    SyslogSink settings;
    settings.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    settings.protocol = SyslogProtocol::udp;
    auto udp = sink(settings);
    // UDP has no acknowledgement, so sending to a closed port still succeeds; the refusal arrives
    // later and stays pending on the sink's socket.
    ASSERT_FALSE(udp->send(batch_of({"while down"})));
    // The refusal of a datagram sent after it comes back after the sink's.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::send(probe, "x", 1, 0), 1);
    // No events are requested because POLLERR is reported regardless. It signals the probe's
    // refusal, and by then the sink's earlier one has arrived as well.
    pollfd p{probe, 0, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ::close(probe);

    collector = ::socket(AF_INET, SOCK_DGRAM, 0);
    // `a` still holds the port from the first bind, so the collector comes back where the sink
    // expects it.
    ASSERT_EQ(::bind(collector, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    auto batch = batch_of({"e1", "e2", "e3"});
    const auto failed = udp->send(batch);
    EXPECT_FALSE(failed) << failed->text;
    std::vector<std::string> got;
    char buf[65536];
    while (got.size() < 3) {
        pollfd r{collector, POLLIN, 0};
        // Five seconds without a datagram end the loop, so a lost event shows up in the comparison
        // below and does not hang the test.
        if (::poll(&r, 1, 5000) != 1) break;
        const ssize_t n = ::recv(collector, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    ::close(collector);
    EXPECT_EQ(got, (std::vector<std::string>{message_of(batch[0]), message_of(batch[1]), message_of(batch[2])}));
}

TEST(SyslogSink, UnknownFacilityFailsConstruction) {
    SyslogSink settings;
    settings.address = "h:514";
    settings.facility = "local9";
    auto built = build_syslog_sink(settings, "h");
    // Bad settings come back as the text alternative of the result, before there is a sink or a
    // connection.
    ASSERT_TRUE(std::holds_alternative<std::string>(built));
    EXPECT_EQ(std::get<std::string>(built), "unknown facility 'local9'");
}

}  // namespace
}  // namespace kelm::siem
