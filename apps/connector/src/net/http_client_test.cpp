/*
 * Runs the HTTP client against loopback servers inside the test process and compares each outcome
 * with what the server recorded. The pure helpers (status texts, PEM conversion, upload time) are
 * checked on their own first, then the options each client carries, then real requests. Two kinds
 * of server are used: one built on a handler that returns canned replies and records every
 * request, and one that sends raw bytes on a single connection, for answers no well-behaved server
 * would give. The last test starts several threads at once to exercise the one-time TLS set-up and
 * the shared alert client.
 */
#include "net/http_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <latch>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "test_support/loopback_http_server.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::net {
namespace {

using testing::CannedReply;
using testing::LoopbackHttpServer;
using testing::SeenRequest;

// A code without a standard phrase keeps its number and gets the placeholder, in the success range
// (299) as well as among the errors (599).
TEST(HttpStatusText, StandardPhrasesOrUnknown) {
    const std::pair<int, std::string> cases[] = {
        {200, "200 OK"},
        {307, "307 Temporary Redirect"},
        {400, "400 Bad Request"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(HttpClientRoots, DerCertificatesBecomePemBlocks) {
    // The expected base64, broken after 64 characters with a shorter last line that also ends in a
    // newline. der_to_pem has to wrap at the same width for the comparison to hold.
    const std::string body =
        "MIIBRjCB+aADAgECAhQid8aJ/Q8Z9pdxf+8KI+HuPMC3yzAFBgMrZXAwGDEWMBQG\n"
        "A1UEAwwNdmF1bHQtdGVzdC1jYTAgFw0yNjEyMTYyMjEzMzdaGA8yMTI2MTEyMjIy\n"
        "MTMzN1owGDEWMBQGA1UEAwwNdmF1bHQtdGVzdC1jYTAqMAUGAytlcAMhAHcXRzaF\n"
        "giEuk90YfRdST+wjbd9F6uSK0fmxZTXWH8FMo1MwUTAdBgNVHQ4EFgQUyHZRhMic\n"
        "4Ny6PVnOBI+3rY/8iXowHwYDVR0jBBgwFoAUyHZRhMic4Ny6PVnOBI+3rY/8iXow\n"
        "DwYDVR0TAQH/BAUwAwEB/zAFBgMrZXADQQBvxoTbOieqdIG8yQCmJh5bAtJLM6Xl\n"
        "7tNyYHR9+9kxuZoRce9mGz8v477w06Lj1Oc48aatke2eEmaSOHFy/fMA\n";
    // The decoder gets one unbroken string, so the line breaks are taken out first and the PEM
    // text has to put them back itself.
    std::string joined;
    for (char c : body)
        if (c != '\n') joined += c;
    const auto der = core::base64_decode(joined);
    ASSERT_TRUE(der);
    // The string serves as a byte container here. Building it from iterators keeps zero bytes,
    // which a C string constructor would stop at.
    const std::string der_text(der->begin(), der->end());
    const std::string block = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
    EXPECT_EQ(der_to_pem({der_text}), block);
    // Blocks follow each other directly, with no blank line between them, and an empty list gives
    // an empty string rather than an empty block.
    EXPECT_EQ(der_to_pem({der_text, der_text}), block + block);
    EXPECT_EQ(der_to_pem({}), "");

    // Extra roots join the system bundle rather than replacing it.
    HttpClientOptions options;
    options.extra_roots_der = {der_text};
    EXPECT_TRUE(HttpClient::build(options));
}

TEST(HttpClientBuild, ConstructorsCarryTheirTimeOuts) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // The clients are built while the array below is initialised; keeping the whole Result lets
    // the loop report a failed build under its name.
    struct Case {
        const char* name;
        Result<HttpClientRef> client;
        std::optional<milliseconds> request, connect;
    };
    Case cases[] = {
        {"http_client", http_client(), seconds(30), seconds(5)},
        {"build_http_client", build_http_client(), seconds(10), seconds(10)},
        {"alert_http_client", alert_http_client(), seconds(10), std::nullopt},
    };
    // Whole seconds convert to milliseconds inside the optional, so seconds(30) matches 30000 ms.
    // An expected nullopt matches only an option that was left unset.
    for (const auto& c : cases) {
        ASSERT_TRUE(c.client) << c.name;
        EXPECT_EQ((*c.client)->options().request_timeout, c.request) << c.name;
        EXPECT_EQ((*c.client)->options().connect_timeout, c.connect) << c.name;
        EXPECT_FALSE((*c.client)->options().follow_redirects) << c.name;
    }
    // Two callers of http_client get two clients; the alert client is one.
    EXPECT_NE(*http_client(), *http_client());
    // Comparing shared pointers compares addresses, so this holds only if both calls hand out the
    // very same object, not merely equal settings.
    EXPECT_EQ(*alert_http_client(), *alert_http_client());
    const HttpClientOptions builder = client_builder();
    EXPECT_FALSE(builder.request_timeout);
    EXPECT_FALSE(builder.connect_timeout);
}

// A body's upload is allowed at 64 KiB/s on top of the time for the answer.
TEST(HttpClientBuild, ABodysUploadTimeComesOnTopOfTheAnswer) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // At 65536 bytes a second, 64 KiB adds 1 s to the 30 s, 1 MiB adds 16 s (46 in all) and 8 MiB
    // adds 128 s (158). An empty body adds nothing.
    const struct {
        std::size_t bytes;
        milliseconds limit;
    } cases[] = {
        {0, seconds(30)},
        {64 * 1024, seconds(31)},
        {1 << 20, seconds(46)},
        {8 << 20, seconds(158)},
    };
    for (const auto& c : cases) EXPECT_EQ(time_with_upload(seconds(30), c.bytes), c.limit) << c.bytes;
    // The ClickHouse sink adds the upload to the 30 s its client gives a request.
    EXPECT_EQ((*http_client())->options().request_timeout, seconds(30));
}

// libcurl reads a time-out of zero as "no limit" or "use the default", so passing zero on would
// quietly drop the bound the caller asked for. Zero is therefore refused along with negative
// values.
TEST(HttpClientBuild, TimeOutsThatCannotBeSetAreAnError) {
    for (auto bad : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
        HttpClientOptions request;
        // Only one of the two time-outs is set in each build, so the message shows which one was
        // refused.
        request.request_timeout = bad;
        auto r = HttpClient::build(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "request time-out must be positive");
        HttpClientOptions connect;
        connect.connect_timeout = bad;
        auto c = HttpClient::build(connect);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "connect time-out must be positive");
    }
}

// The peer check sees each address a connection is opened to; a refused
// one is never connected to, and the request fails to connect.
TEST(HttpClientSend, APeerCheckDecidesEachConnection) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, "ok"}; });
    // Both rounds use the same server, whose record of requests keeps growing; that is why the
    // count is taken before each send and compared as a difference.
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        // Declared before the options because the callback holds references to it and to
        // `accepted`, and is called during send; both must outlive the client.
        std::vector<sa_family_t> asked;
        auto options = client_builder();
        options.accept_peer = [&](const sockaddr* address, socklen_t) {
            asked.push_back(address->sa_family);
            return accepted;
        };
        auto client = HttpClient::build(std::move(options));
        ASSERT_TRUE(client) << client.error().message;
        const auto before = server.requests().size();
        const auto sent = (*client)->send(HttpRequest{"GET", server.url() + "/x", {}, std::nullopt});
        // One request to one IPv4 address asks exactly once, in the refused round too: a refusal
        // does not lead to a second try.
        EXPECT_EQ(asked, (std::vector<sa_family_t>{AF_INET}));
        EXPECT_EQ(sent.response.has_value(), accepted) << sent.detail;
        // The server's own count proves that a refused connection carried no request, which the
        // client's outcome alone could not show.
        EXPECT_EQ(server.requests().size() - before, accepted ? 1u : 0u);
        if (!accepted) EXPECT_EQ(sent.failure, TransportFailure::connection_failed);
    }
}

// Checks the wire side of a request: target with its query, header fields and body must arrive
// unchanged, and each of three sends must be recorded once and in order.
TEST(HttpClientSend, RequestsReachTheServerAsSent) {
    LoopbackHttpServer server([](const SeenRequest& r) {
        return CannedReply{r.method == "POST" ? 201 : 200, "reply to " + r.method};
    });
    auto client = http_client();
    ASSERT_TRUE(client);
    HttpRequest post;
    post.method = "POST";
    post.url = server.url() + "/in?x=1";
    // A header line that ends at its colon tells libcurl to drop that header, so an empty value
    // needs its own form to be sent. The X-Empty field checks that it arrives, and arrives empty.
    post.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    post.body = R"({"a":1})";
    const auto posted = (*client)->send(post);
    ASSERT_TRUE(posted.response) << posted.detail;
    EXPECT_EQ(posted.response->status, 201);
    EXPECT_EQ(posted.response->body, "reply to POST");

    HttpRequest put{"PUT", server.url() + "/p", {}, std::string("data")};
    ASSERT_TRUE((*client)->send(put).response);
    HttpRequest get{"GET", server.url() + "/g", {}, std::nullopt};
    EXPECT_EQ((*client)->send(get).response->body, "reply to GET");

    const auto seen = server.requests();
    // Asserted rather than expected, because the lines below index the first three entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/in?x=1");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    // The recorded fields are looked up by lower-case name, although this one was sent as
    // Content-Type.
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[0].headers.at("x-empty"), "");
    // libcurl can add "Expect: 100-continue" to a request by itself and then hold the body back
    // for an interim answer. No such field may appear here.
    EXPECT_FALSE(seen[0].headers.contains("expect"));
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, "data");
    EXPECT_EQ(seen[2].method, "GET");
}

TEST(HttpClientSend, EachMethodGoesAsItselfWithOrWithoutABody) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, "ok"}; });
    auto client = http_client();
    ASSERT_TRUE(client);
    // No content type unless the caller names one: libcurl would call every
    // body it posts a form.
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::optional<std::string> content_type;
    };
    // Includes the pairs libcurl does not send by default: a GET or DELETE with a body, and a
    // POST, PUT or PATCH without one. A method must not change because a body is present or
    // absent.
    const Case cases[] = {
        {"POST", std::nullopt, std::nullopt}, {"POST", "x", std::nullopt},   {"GET", std::nullopt, std::nullopt},
        {"GET", "x", std::nullopt},           {"PUT", "data", std::nullopt}, {"DELETE", std::nullopt, std::nullopt},
        {"DELETE", "x", std::nullopt},        {"PATCH", "{}", std::nullopt}, {"POST", "a,b", "text/csv"},
        {"PUT", std::nullopt, std::nullopt},  {"PATCH", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        HttpRequest request{c.method, server.url() + "/m", {}, c.body};
        if (c.content_type) request.headers.emplace_back("content-type", *c.content_type);
        ASSERT_TRUE((*client)->send(request).response) << c.method;
    }
    const auto seen = server.requests();
    // The loop pairs request i with case i, so a lost or repeated request has to stop the test
    // here.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} {}", cases[i].method, cases[i].body ? "with a body" : "without a body"));
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].body, cases[i].body.value_or(""));
        // A string_view makes the comparisons below compare characters; on the plain pointer they
        // would compare addresses.
        const std::string_view method = cases[i].method;
        // These methods must state a length even without a body: a bodiless POST has to arrive
        // with "0". GET and DELETE are left out of this check.
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            const auto length = seen[i].headers.find("content-length");
            ASSERT_NE(length, seen[i].headers.end());
            EXPECT_EQ(length->second, std::to_string(seen[i].body.size()));
        }
        const auto type = seen[i].headers.find("content-type");
        if (cases[i].content_type) {
            ASSERT_NE(type, seen[i].headers.end());
            EXPECT_EQ(type->second, *cases[i].content_type);
        } else {
            // The streamed text is evaluated only when the check fails, which is when the iterator
            // points at a real field, so the end iterator is never dereferenced.
            EXPECT_EQ(type, seen[i].headers.end()) << type->second;
        }
    }
}

// The URL a caller checked is the only one called: a redirect could lead to
// an address its checks would refuse.
TEST(HttpClientSend, TheSharedClientsFollowNoRedirect) {
    LoopbackHttpServer server([](const SeenRequest& r) {
        // The target is a link-local address outside this server, so a client that followed it
        // would not come back with the 302.
        if (r.target == "/start") return CannedReply{302, "", {{"Location", "http://169.254.169.254/latest"}}};
        return CannedReply{200, "followed"};
    });
    struct Case {
        const char* name;
        Result<HttpClientRef> client;
    };
    Case cases[] = {{"http_client", http_client()}, {"alert_http_client", alert_http_client()}};
    for (const auto& c : cases) {
        ASSERT_TRUE(c.client) << c.name;
        const auto got = (*c.client)->send(HttpRequest{"GET", server.url() + "/start", {}, std::nullopt});
        ASSERT_TRUE(got.response) << c.name << ": " << got.detail;
        EXPECT_EQ(got.response->status, 302) << c.name;
    }
    // One request to /start from each of the two clients.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Callers read fields such as Retry-After from the answer; after a followed
// redirect only the final answer's fields count.
TEST(HttpClientSend, AnswerHeadersOfTheFinalAnswer) {
    LoopbackHttpServer server([](const SeenRequest& r) {
        // X-First exists only on the redirect, so finding it later would mean that fields of the
        // earlier answer had been kept.
        if (r.target == "/start") return CannedReply{302, "", {{"Location", "/final"}, {"X-First", "a"}}};
        return CannedReply{200, "ok", {{"Retry-After", "7"}, {"X-Spaced", "  b c \t"}}};
    });
    HttpClientOptions following;
    // Following is already the default of the options; it is set here because the test depends on
    // it.
    following.follow_redirects = true;
    auto client = HttpClient::build(following);
    ASSERT_TRUE(client);
    const auto got = (*client)->send(HttpRequest{"GET", server.url() + "/start", {}, std::nullopt});
    ASSERT_TRUE(got.response) << got.detail;
    EXPECT_EQ(got.response->status, 200);
    const auto& headers = got.response->headers;
    // Returns the first field with exactly this name, case included, so the names must be kept as
    // the server wrote them.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(value("Retry-After"), "7");
    // The two leading spaces and the trailing space and tab go; the space inside the value stays.
    EXPECT_EQ(value("X-Spaced"), "b c");
    EXPECT_EQ(value("X-First"), std::nullopt);
    EXPECT_EQ(value("Location"), std::nullopt);
}

// Pins the edge of the limit: with 10 allowed, a body of 10 bytes is delivered whole and one of 11
// gives no response at all, not a shortened one.
TEST(HttpClientSend, AnswerBodiesAreCutAtTheirLimit) {
    LoopbackHttpServer server([](const SeenRequest& r) {
        return CannedReply{200, std::string(r.target == "/big" ? 11 : 10, 'x')};
    });
    auto client = http_client();
    ASSERT_TRUE(client);
    // The fifth value in the braces is max_body_bytes; the member after it, the request's own
    // time-out, stays unset, so the client's applies.
    HttpRequest exact{"GET", server.url() + "/exact", {}, std::nullopt, 10};
    const auto fits = (*client)->send(exact);
    ASSERT_TRUE(fits.response) << fits.detail;
    EXPECT_EQ(fits.response->body, std::string(10, 'x'));
    EXPECT_FALSE(fits.body_too_large);

    HttpRequest big{"GET", server.url() + "/big", {}, std::nullopt, 10};
    const auto cut = (*client)->send(big);
    EXPECT_FALSE(cut.response);
    EXPECT_TRUE(cut.body_too_large);
    EXPECT_EQ(cut.detail, "response larger than the 10-byte limit");
}

TEST(HttpClientSend, TransportFailures) {
    // This server takes the request and never answers, so only the client's 200 ms limit can end
    // the wait.
    LoopbackHttpServer silent([](const SeenRequest&) { return CannedReply{.hang = true}; });
    HttpClientOptions options;
    options.request_timeout = std::chrono::milliseconds(200);
    auto client = HttpClient::build(options);
    ASSERT_TRUE(client);
    const auto hung = (*client)->send(HttpRequest{"GET", silent.url(), {}, {}});
    EXPECT_FALSE(hung.response);
    EXPECT_EQ(hung.failure, TransportFailure::timed_out);

    // The server lives only inside the block. Once it is destroyed nothing listens on its port,
    // and a connection to the saved URL is refused.
    std::string closed_url;
    {
        LoopbackHttpServer gone([](const SeenRequest&) { return CannedReply{}; });
        closed_url = gone.url();
    }
    const auto refused = (*client)->send(HttpRequest{"GET", closed_url, {}, {}});
    EXPECT_FALSE(refused.response);
    EXPECT_EQ(refused.failure, TransportFailure::connection_failed);

    // A line break in a value would start a new header line, so the value is rejected before
    // sending. The target is the silent server: had the request gone out, the failure would be
    // timed_out instead of request_failed.
    const auto bad_header = (*client)->send(HttpRequest{"GET", silent.url(), {{"X-Token", "a\nb"}}, {}});
    EXPECT_FALSE(bad_header.response);
    EXPECT_EQ(bad_header.failure, TransportFailure::request_failed);

    EXPECT_EQ(transport_failure_text(TransportFailure::timed_out), "timed out");
    EXPECT_EQ(transport_failure_text(TransportFailure::connection_failed), "connection failed");
    EXPECT_EQ(transport_failure_text(TransportFailure::request_failed), "request failed");
}

TEST(HttpClientSend, AFailureKeepsTheStatusAlreadyReceivedAndLibcurlsOwnText) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{503, std::string(11, 'x')}; });
    auto client = http_client();
    ASSERT_TRUE(client);
    // The 11-byte body breaks the limit of 10 after the header has arrived, so there is no
    // response but the status is still reported.
    const auto cut = (*client)->send(HttpRequest{"GET", server.url(), {}, std::nullopt, 10});
    EXPECT_FALSE(cut.response);
    EXPECT_TRUE(cut.body_too_large);
    EXPECT_EQ(cut.status_before_failure, 503);

    std::string closed_url;
    {
        LoopbackHttpServer gone([](const SeenRequest&) { return CannedReply{}; });
        closed_url = gone.url();
    }
    // No connection means no header, so the status stays 0, while libcurl's text still names the
    // host it could not reach.
    const auto refused = (*client)->send(HttpRequest{"GET", closed_url, {}, {}});
    EXPECT_FALSE(refused.response);
    EXPECT_EQ(refused.status_before_failure, 0);
    EXPECT_NE(refused.error_text.find("127.0.0.1"), std::string::npos) << refused.error_text;

    // The same answer without a limit succeeds, and the fields that describe a failure keep their
    // empty defaults.
    const auto answered = (*client)->send(HttpRequest{"GET", server.url(), {}, {}});
    ASSERT_TRUE(answered.response);
    EXPECT_EQ(answered.status_before_failure, 0);
    EXPECT_EQ(answered.error_text, "");
}

// Serves one connection with `raw` as it stands, then closes it or, with
// `hold`, keeps it open until the client goes.
class RawAnswer {
public:
    RawAnswer(std::string raw, bool hold)
        : thread_([this, raw = std::move(raw), hold] {
              // The wait is bounded so that the thread ends, and the destructor's join returns,
              // even when no client ever connects.
              const int fd = socket_.accept_within(std::chrono::seconds(10));
              if (fd < 0) return;
              std::string head;
              char buf[1024];
              // Reads up to the blank line that ends the request's header before answering.
              // Closing a socket with unread input can reset the connection and lose the answer on
              // its way to the client. A request body is not waited for.
              for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                  head.append(buf, static_cast<std::size_t>(n));
              (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
              // Blocks until the client closes its end. With `hold`, the destructor therefore
              // returns only after the client has dropped the connection, which here its time-out
              // brings about.
              if (hold)
                  while (::recv(fd, buf, sizeof buf, 0) > 0) {
                  }
              ::close(fd);
          }) {}
    ~RawAnswer() { thread_.join(); }
    // The thread works on this object through `this`, so the object must stay where it was built.
    RawAnswer(const RawAnswer&) = delete;
    RawAnswer& operator=(const RawAnswer&) = delete;
    std::string url() const { return "http://" + socket_.address() + "/"; }

private:
    // Must be declared before the thread: members are built in this order, so the socket exists
    // when the thread starts using it, and url() works as soon as the constructor returns.
    kelm::test_support::LoopbackSocket socket_;
    std::thread thread_;
};

// A client with a 300 ms limit, short because the held connections end only when it runs out.
// Gives null after a failed build, so callers assert on the result before using it.
HttpClientRef quick_client() {
    HttpClientOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    auto client = HttpClient::build(options);
    EXPECT_TRUE(client) << client.error().message;
    return client ? *client : nullptr;
}

// A request that fails after an interim answer failed without an answer:
// the interim status is not taken for one. Nor is a status line whose header
// never ended: the peer may have failed before it did anything with the
// request, and a sender must not count such a request as delivered.
TEST(HttpClientSend, InterimAnswersAndUnendedHeadersAreNotTheAnswer) {
    // Only the third row has a complete header: its 200 counts although just 3 of the 10 announced
    // bytes follow. The other rows end after an interim answer or before the blank line and report
    // 0, even the last one, whose status and Retry-After lines had arrived in full. `hold` decides
    // whether the end is a time-out or a closed connection.
    const struct {
        const char* raw;
        bool hold;
        TransportFailure failure;
        int status_before_failure;
    } rows[] = {
        {"HTTP/1.1 102 Processing\r\n\r\n", true, TransportFailure::timed_out, 0},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, TransportFailure::request_failed, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, TransportFailure::request_failed, 200},
        {"HTTP/1.1 200 OK\r\n", false, TransportFailure::request_failed, 0},
        {"HTTP/1.1 200 OK\r\nContent-Le", false, TransportFailure::request_failed, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, TransportFailure::request_failed, 0},
        {"HTTP/1.1 200 OK\r\n", true, TransportFailure::timed_out, 0},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 5\r\n", true, TransportFailure::timed_out, 0},
    };
    const auto client = quick_client();
    ASSERT_TRUE(client);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        // A new server for each row, since one serves a single connection.
        RawAnswer server(row.raw, row.hold);
        const auto out = client->send(HttpRequest{"GET", server.url(), {}, {}});
        EXPECT_FALSE(out.response);
        EXPECT_EQ(out.failure, row.failure) << out.detail;
        EXPECT_EQ(out.status_before_failure, row.status_before_failure);
        // The helper must agree with the status field: it makes a response exactly where a
        // finished header was seen.
        EXPECT_EQ(answer_header_as_response(out).response.has_value(), row.status_before_failure != 0);
    }
}

// Only an answer that carries a body is judged by the length it announces:
// a 304 names the length of the body it does not send, and a chunked
// answer's trailer is no field of the answer at all.
TEST(HttpClientSend, LengthsOfAnswersWithoutABodyAreNotJudged) {
    const auto client = quick_client();
    ASSERT_TRUE(client);
    const auto send = [&](const std::string& raw) {
        // Destroyed when the lambda returns, after the outcome has been produced, so the join
        // finds the connection already finished.
        RawAnswer server(raw, false);
        return client->send(HttpRequest{"GET", server.url(), {}, std::nullopt, 10});
    };
    // The announced 5000000 is far above the limit of 10, yet the answer is accepted because a 304
    // ends with its header.
    const auto not_modified = send("HTTP/1.1 304 Not Modified\r\nContent-Length: 5000000\r\nETag: \"a\"\r\n\r\n");
    ASSERT_TRUE(not_modified.response) << not_modified.detail;
    EXPECT_EQ(not_modified.response->status, 304);
    EXPECT_EQ(not_modified.response->body, "");

    // One chunk of 5 bytes, the closing zero chunk, then a trailer with a huge Content-Length. The
    // trailer must neither trip the limit of 10 nor show up among the header fields.
    const auto chunked = send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n"
        "5\r\nhello\r\n0\r\nContent-Length: 999999999\r\n\r\n");
    ASSERT_TRUE(chunked.response) << chunked.detail;
    EXPECT_EQ(chunked.response->body, "hello");
    for (const auto& [name, value] : chunked.response->headers) EXPECT_NE(name, "Content-Length") << value;

    // Announces 11 bytes and sends none, so the announcement alone must trip the limit; otherwise
    // this would look like a plain broken connection.
    const auto announced = send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n");
    EXPECT_FALSE(announced.response);
    EXPECT_TRUE(announced.body_too_large);
}

TEST(HttpClientConcurrency, ThreadsStartingTogetherEachGetTheirOwnAnswers) {
    // All threads are released at once into the set-up, building their own
    // client and sending through their own and through the shared alert
    // client; a race in either shows under the thread sanitizer, crossed or
    // lost answers in the assertions.
    LoopbackHttpServer server([](const SeenRequest& r) { return CannedReply{200, "reply to " + r.target}; });
    constexpr int kThreads = 8;
    // Counts one arrival for each thread, so none proceeds until all of them are running.
    std::latch go(kThreads);
    // Sized before the threads start: each thread writes only to its own element and nothing is
    // resized, so no lock is needed.
    std::vector<std::vector<std::string>> answers(kThreads);
    std::vector<HttpClientRef> alert_clients(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // shared by reference and outlives the joins below.
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            ensure_tls_provider();
            auto own = http_client();
            auto alert = alert_http_client();
            // Leaves this thread's slots empty, which the assertions after the join report as a
            // failure.
            if (!own || !alert) return;
            alert_clients[i] = *alert;
            for (const auto& client : {*own, *alert}) {
                // The two clients are told apart by address, which works because http_client never
                // returns the shared alert client. Each path is unique, so a reply delivered to
                // the wrong request is recognisable.
                const std::string path = "/t" + std::to_string(i) + (client == *own ? "/own" : "/alert");
                const auto r = client->send(HttpRequest{"GET", server.url() + path, {}, {}});
                answers[i].push_back(r.response ? std::to_string(r.response->status) + " " + r.response->body
                                                : "failed: " + r.detail);
            }
        });
    }
    // All results are read only after every thread has ended.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        const std::string t = "/t" + std::to_string(i);
        EXPECT_EQ(answers[i], (std::vector<std::string>{"200 reply to " + t + "/own", "200 reply to " + t + "/alert"}));
        ASSERT_TRUE(alert_clients[i]);
        // Equal pointers in all the slots show that the first use built one alert client even when
        // eight threads asked together.
        EXPECT_EQ(alert_clients[i], alert_clients[0]);
    }
    // Eight threads with two requests each make 16; any other count means a request was lost or
    // sent twice.
    EXPECT_EQ(server.requests().size(), 2u * kThreads);
}

}  // namespace
}  // namespace kelm::net
