/*
 * Runs http and soap nodes against a loopback server, a recording mock service or hand-made
 * answers, and checks the record, the trace and the failure text that come out. Settings go
 * through the real read and compile steps, then into a node built on an environment that holds the
 * client, host allowlist, readable variable names, size limit and permits. The `HttpNode` tests
 * mostly follow a record through rendering, mode and host checks, dry run, masking and sending.
 * The `HttpNodeResponse` tests skip the network and hand an answer to `handle_response` directly.
 * Environment variables are process-wide, so tests that render one set it first.
 */
#include "nodes/http/http_node.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/record_read.hpp"
#include "net/http_client.hpp"
#include "nodes/http/http_node_test_support.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

using nlohmann::json;
using testing_support::LoopbackServer;
using testing_support::Reply;
using testing_support::run_node;

// Loopback (both families) admitted, `KELM_NODE_KEY` readable as ${NAME}.
std::shared_ptr<node_env::HttpEnv> test_env(std::uint64_t permits = 8, std::uint64_t max_bytes = 1 << 20) {
    // Returned as a shared pointer so a test can still narrow the allowlist, or take permits from
    // the same semaphore the node waits on, after this function is done.
    auto env = std::make_shared<node_env::HttpEnv>();
    auto options = net::client_builder();
    // Longer than the 5 seconds the environment gives a node, so the node's own limit is the one
    // that shows in the tests.
    options.request_timeout = std::chrono::seconds(10);
    // A followed redirect could reach a host that was not held against the allowlist. Left off, a
    // 302 comes back as an answer, which the node fails for good.
    options.follow_redirects = false;
    auto client = net::HttpClient::build(options);
    EXPECT_TRUE(client) << client.error().message;
    env->client = *client;
    env->host_allowlist = {"127.0.0.1", "[::1]", "api.example.com"};
    env->env_names = {"KELM_NODE_KEY", "KELM_NODE_MODE", "KELM_NODE_BLANK", "KELM_NODE_SANDBOX"};
    env->max_response_bytes = max_bytes;
    env->timeout = std::chrono::seconds(5);
    // The number of calls that may be under way at once on this environment; the permit tests pass
    // 1.
    env->slots = node_env::AsyncSemaphore(permits);
    return env;
}

// Goes through the real read and check, so settings that `check()` refuses show up as a failure
// here and not as an odd result later. The caller supplies `url`; `id` is `n1` unless overridden,
// which is the name the expected messages quote.
HttpNodeConfig http_config(json settings) {
    json v{{"id", "n1"}};
    v.update(settings);
    auto spec = core::read_json_value<HttpNodeSpec>(v);
    EXPECT_TRUE(spec) << v.dump() << ": " << (spec ? "" : spec.error().with_path());
    auto config = spec ? spec->check() : Result<HttpNodeConfig>(fail("unread"));
    EXPECT_TRUE(config) << v.dump() << ": " << (config ? "" : config.error().message);
    return config ? *config : HttpNodeConfig{};
}

// The soap counterpart: `compile_soap_node` takes the place of `check()` and yields the same
// config type, so both kinds run through one node class. A body is supplied by default; `url`
// still comes from the caller.
HttpNodeConfig soap_config(json settings) {
    json v{{"id", "s1"}, {"body", "<GetOrder/>"}};
    v.update(settings);
    auto spec = core::read_json_value<soap::SoapNodeSpec>(v);
    EXPECT_TRUE(spec) << v.dump() << ": " << (spec ? "" : spec.error().with_path());
    auto config = spec ? compile_soap_node(*spec) : Result<HttpNodeConfig>(fail("unread"));
    EXPECT_TRUE(config) << v.dump() << ": " << (config ? "" : config.error().message);
    return config ? *config : HttpNodeConfig{};
}

// The default environment is built anew for each call, as C++ evaluates default arguments at the
// call. Nodes therefore share permits and allowlist only when a test passes one environment to
// both.
HttpNode make_node(HttpNodeConfig config, std::shared_ptr<node_env::HttpEnv> env = test_env()) {
    return HttpNode(std::move(config), http_node_shared(std::move(env)));
}

std::string local(const LoopbackServer& server, std::string_view path = "/orders") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// Values of three bytes or fewer are left alone, as masking them would also hit ordinary words:
// `abc` stays while `abcd` is replaced. A value is masked wherever it occurs, as the two `hunter2`
// show.
TEST(MaskCallText, MasksListedThenSingleValuesLongerThanThreeBytes) {
    const struct {
        std::string text;
        std::optional<std::string> secret;
        std::optional<std::vector<std::string>> secrets;
        std::string expected;
    } cases[] = {
        {"key abc and abcd", std::nullopt, std::vector<std::string>{"abc", "abcd"}, "key abc and ***"},
        {"pw hunter2 hunter2", std::string("hunter2"), std::nullopt, "pw *** ***"},
        {"tok-1 and pass", std::string("pass"), std::vector<std::string>{"tok-1"}, "*** and ***"},
        {"left as it was", std::nullopt, std::nullopt, "left as it was"},
        {"short key", std::string("key"), std::nullopt, "short key"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_call_text(c.text, c.secret, c.secrets), c.expected) << c.text;
}

TEST(HttpNode, JsonContentTypeIsVisibleAsciiContainingJson) {
    EXPECT_TRUE(json_content_type("application/json"));
    // A tab is accepted in the value, although it is not a visible character.
    EXPECT_TRUE(json_content_type("application/vnd.api+json;\tcharset=utf-8"));
    EXPECT_FALSE(json_content_type("application/JSON"));
    EXPECT_FALSE(json_content_type("text/plain"));
    EXPECT_FALSE(json_content_type("application/json\x01"));
}

// The posting switch: which requests are held back, and what the record says.
TEST(HttpNode, PostingModesHoldBackWritesButNeverReads) {
    // An empty `reason` means the request may be sent. A sandbox entry admits its own host and
    // names that end in a dot plus the entry: `eu.sb.example.com` passes, while `xsb.example.com`
    // lacks the dot and `sb.example.com.evil.net` has the entry at its start, not its end. An
    // empty host matches no entry, so the write is held back rather than let through.
    const struct {
        json settings;
        std::string host;
        std::optional<std::string> reason;
    } cases[] = {
        {{{"method", "POST"}, {"mode", "read_only"}}, "api.example.com", "read_only"},
        {{{"method", "GET"}, {"mode", "read_only"}}, "api.example.com", std::nullopt},
        {{{"method", "POST"}, {"mode", "live"}}, "api.example.com", std::nullopt},
        {{{"method", "POST"}, {"mode", "sandbox_only"}, {"sandbox_hosts", {"sb.example.com"}}},
         "sb.example.com",
         std::nullopt},
        {{{"method", "POST"}, {"mode", "sandbox_only"}, {"sandbox_hosts", {"sb.example.com"}}},
         "eu.sb.example.com",
         std::nullopt},
        {{{"method", "POST"}, {"mode", "sandbox_only"}, {"sandbox_hosts", {"sb.example.com"}}},
         "xsb.example.com",
         "sandbox_only"},
        {{{"method", "POST"}, {"mode", "sandbox_only"}, {"sandbox_hosts", {"sb.example.com"}}},
         "sb.example.com.evil.net",
         "sandbox_only"},
        {{{"method", "PUT"}, {"mode", "sandbox_only"}, {"sandbox_hosts", {"sb.example.com"}}}, "", "sandbox_only"},
    };
    for (const auto& c : cases) {
        json settings = c.settings;
        settings["url"] = "https://api.example.com/x";
        const HttpNode node = make_node(http_config(settings));
        // `std::get` would throw on a mode that is still an unresolved reference; the rows use
        // literal modes, which compile to the enum.
        const auto mode = std::get<HttpNodeMode>(node.config().mode);
        EXPECT_EQ(node.skip_reason(mode, c.host), c.reason) << c.settings.dump() << " " << c.host;
    }
    // A soap node marked safe is sent in read_only mode.
    const HttpNode safe = make_node(soap_config({{"url", "https://api.example.com/s"}, {"safe", true}}));
    // The compiled method is POST, so without `safe` this call would be held back like the first
    // row.
    EXPECT_EQ(safe.skip_reason(HttpNodeMode::read_only, "api.example.com"), std::nullopt);
}

TEST(HttpNode, SkippedWriteMarksObjectRecordsAndSendsNothing) {
    LoopbackServer server([](const std::string&) { return Reply{}; });
    const HttpNode node = make_node(http_config({{"url", local(server)}, {"method", "POST"}, {"mode", "read_only"}}));
    const auto ran = run_node(node, json{{"a", 1}});
    ASSERT_TRUE(ran.ok()) << ran.message();
    // The record passes on carrying this note, so later steps can tell a write that was held back
    // from one that was answered.
    EXPECT_EQ(ran.record()["http_result"], (json{{"host", "127.0.0.1"},
                                                 {"method", "POST"},
                                                 {"mode", "read_only"},
                                                 {"path", "/orders"},
                                                 {"skipped", "read_only"}}));
    EXPECT_EQ(ran.last_trace(), "skipped POST 127.0.0.1/orders (read_only): not sent");
    // An array record passes unchanged, still traced.
    const auto array = run_node(node, json::array({1, 2}));
    ASSERT_TRUE(array.ok());
    // An array has no key to hold `http_result`, so the trace is what tells of the skip.
    EXPECT_EQ(array.record(), json::array({1, 2}));
    EXPECT_EQ(array.last_trace(), "skipped POST 127.0.0.1/orders (read_only): not sent");
    // Counts connections, not requests: a socket opened and closed without a request would fail
    // this too.
    EXPECT_EQ(server.connections(), 0u);
}

// A held-back write's record goes on to the sinks, and its failure to the
// trace and dead letters: an environment value the URL was rendered from
// is masked there as a dry run masks it.
TEST(HttpNode, ReferencedValuesAreMaskedInHeldBackWritesAndUrlRefusals) {
    const std::string value = "k9f3q7zx2m4w8t1v";
    ::setenv("KELM_NODE_KEY", value.c_str(), 1);
    LoopbackServer server([](const std::string&) { return Reply{}; });
    for (const char* mode : {"read_only", "sandbox_only"})
        for (const bool dry_run : {false, true}) {
            SCOPED_TRACE(fmt::format("{} dry run {}", mode, dry_run));
            json settings{{"url", local(server, "/v1/${KELM_NODE_KEY}/orders")}, {"method", "POST"}, {"mode", mode}};
            // Without hosts, sandbox_only would not compile. The one listed is not the loopback
            // address, so the write is held back in this mode as well.
            if (std::string_view(mode) == "sandbox_only") settings["sandbox_hosts"] = {"sb.example.com"};
            records::TestRecorder recorder;
            // A null recorder makes this a normal run, a recorder a dry run; the masked path has
            // to be the same in both.
            const auto ran = run_node(make_node(http_config(settings)), json{{"a", 1}}, dry_run ? &recorder : nullptr);
            ASSERT_TRUE(ran.ok()) << ran.message();
            EXPECT_EQ(ran.record()["http_result"]["path"], "/v1/***/orders");
            EXPECT_EQ(ran.last_trace().find(value), std::string::npos) << ran.last_trace();
        }
    // `80a` is no port number, so the URL turns out invalid only after rendering, when the key is
    // already in it.
    const auto refused = run_node(
        make_node(http_config({{"url", "http://127.0.0.1:${port}/orders?key=${KELM_NODE_KEY}"}, {"method", "POST"}})),
        json{{"port", "80a"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message().find(value), std::string::npos) << refused.message();
    // Finding the stars proves the URL is still quoted in masked form; a message that left it out
    // would pass the line above by itself.
    EXPECT_NE(refused.message().find("***"), std::string::npos) << refused.message();
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpNode, ModeReferencesNeverFallBackToLive) {
    ::setenv("KELM_NODE_MODE", " Read_Only ", 1);
    ::setenv("KELM_NODE_BLANK", "  ", 1);
    ::setenv("KELM_NODE_SANDBOX", "sandbox_only", 1);
    // A literal blank mode means live, but a reference that resolves to blank is refused: a
    // forgotten variable must not turn posting on. A resolved value is trimmed and case-folded
    // like a literal one, and `sandbox_only` without hosts, which the compile step could not see
    // behind the reference, is caught here. `?` leaves the wording open and asks for a final
    // failure alone.
    const struct {
        json settings;
        std::string message;  // empty: the node passes (held back)
    } cases[] = {
        {{{"mode", "${KELM_NODE_MODE}"}}, ""},
        {{{"mode", "${KELM_NODE_BLANK}"}},
         "http node 'n1': mode '${KELM_NODE_BLANK}' resolved to an empty value (is the variable set?); refusing to "
         "default to live"},
        {{{"mode", "${KELM_NODE_UNSET}"}}, "?"},
        {{{"mode", "${KELM_NODE_SANDBOX}"}}, "http node 'n1': mode sandbox_only needs `sandbox_hosts`"},
    };
    for (const auto& c : cases) {
        json settings = c.settings;
        // No server runs, since each row is expected to settle before a connection is tried.
        settings["url"] = "http://127.0.0.1:9/x";
        settings["method"] = "POST";
        const auto ran = run_node(make_node(http_config(settings)), json::object());
        if (c.message.empty()) {
            ASSERT_TRUE(ran.ok()) << ran.message();
            EXPECT_EQ(ran.record()["http_result"]["mode"], "read_only");
        } else {
            EXPECT_TRUE(ran.final()) << c.settings.dump();
            if (c.message != "?") EXPECT_EQ(ran.message(), c.message);
        }
    }
}

TEST(HttpNode, DryRunRecordsTheRequestWithEnvironmentValuesMasked) {
    ::setenv("KELM_NODE_KEY", "k-93f1c0ffee", 1);
    LoopbackServer server([](const std::string&) { return Reply{}; });
    // The key goes into four places, query, header, body and auth, and the record has to hide it
    // in each.
    const HttpNode node = make_node(http_config({{"url", local(server, "/orders?key=${KELM_NODE_KEY}&id=${id}")},
                                                 {"method", "POST"},
                                                 {"headers", {{"X-Key", "${KELM_NODE_KEY}"}}},
                                                 {"body", R"({"id":"${id}","key":"${KELM_NODE_KEY}"})"},
                                                 {"auth", {{"type", "bearer"}, {"token", "${KELM_NODE_KEY}"}}}}));
    records::TestRecorder recorder;
    const auto ran = run_node(node, json{{"id", "A 1"}}, &recorder);
    ASSERT_TRUE(ran.ok()) << ran.message();
    const auto effects = recorder.sink_effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].sink, "http");
    // `A 1` comes from the record, not the environment, so it stays readable: encoded as `A%201`
    // in the URL, unchanged inside the JSON body.
    const std::string url = local(server, "/orders?key=***&id=A%201");
    // Header values and auth credentials are left out altogether: the headers are a list of names
    // and auth is its type. Null under `skipped` says the mode would not hold this request back.
    EXPECT_EQ(effects[0].record, (json{{"method", "POST"},
                                       {"url", url},
                                       {"headers", {"X-Key"}},
                                       {"body", R"({"id":"A 1","key":"***"})"},
                                       {"auth", "bearer"},
                                       {"mode", "live"},
                                       {"skipped", nullptr},
                                       {"kind", "http"},
                                       {"mock", nullptr}}));
    EXPECT_EQ(ran.last_trace(), "dry run: would POST " + url + " (not sent; frame passed through unchanged)");
    // A dry run has no answer to put in place of the record, so the record goes on as it came.
    EXPECT_EQ(ran.record(), json({{"id", "A 1"}}));
    EXPECT_EQ(server.connections(), 0u);
}

// The render encodes a value for its place; the record must not show the
// value in that encoded form either.
TEST(HttpNode, DryRunMasksEnvironmentValuesInTheFormTheirPlaceGaveThem) {
    LoopbackServer server([](const std::string&) { return Reply{}; });
    struct Case {
        const char* what;
        const char* value;
        json settings;
        std::vector<std::string> hidden;  // forms that must not be shown
    };
    // `/`, `+` and `=` become `%2F`, `%2B` and `%3D` in the query, and `&`, `<` and `>` become
    // entities in XML. A mask that looks for the raw value alone would miss those forms, so the
    // URL and XML rows list the encoded form next to the raw one.
    const std::vector<Case> cases{
        {"percent-encoded in the URL",
         "k/93+f1c0ffee==",
         {{"url", local(server, "/orders?key=${KELM_NODE_KEY}")}, {"method", "POST"}},
         {"k/93+f1c0ffee==", "k%2F93%2Bf1c0ffee%3D%3D"}},
        {"escaped in a JSON body",
         R"(pa"ss
)",
         {{"url", local(server, "/orders")}, {"method", "POST"}, {"body", R"({"key":"${KELM_NODE_KEY}"})"}},
         {R"(pa"ss
)", R"(pa"ss\12)"}},
        {"escaped in an XML body",
         "a&b<c>d1",
         {{"url", local(server, "/orders")}, {"method", "POST"}, {"body", "<Key>${KELM_NODE_KEY}</Key>"}},
         {"a&b<c>d1", "a&amp;b&lt;c&gt;d1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("KELM_NODE_KEY", c.value, 1);
        records::TestRecorder recorder;
        const auto ran = run_node(make_node(http_config(c.settings)), json::object(), &recorder);
        ASSERT_TRUE(ran.ok()) << ran.message();
        const auto effects = recorder.sink_effects();
        ASSERT_EQ(effects.size(), 1u);
        const std::string shown = effects[0].record.dump() + "\n" + ran.last_trace();
        // Guards against an empty success: the value must have been rendered and then hidden, not
        // just have failed to appear.
        EXPECT_NE(shown.find("***"), std::string::npos) << shown;
        for (const auto& form : c.hidden) EXPECT_EQ(shown.find(form), std::string::npos) << form << " in " << shown;
    }
    EXPECT_EQ(server.connections(), 0u);
}

// A live call masks them too: a service may echo the API key it was sent in
// its error answer, which becomes the record's failure and its trace.
TEST(HttpNode, AnEchoedEnvironmentValueIsMaskedInTheFailure) {
    const std::string value = "k/93+f1c0ffee==";
    ::setenv("KELM_NODE_KEY", value.c_str(), 1);
    // A refusal and an outage: 503 leads to a retry, whose message must be masked just like that
    // of a failure.
    for (const int status : {403, 503}) {
        LoopbackServer server([status](const std::string& request) {
            // Sends the whole request back, so the key returns in whichever form its place gave
            // it: percent-encoded from the query, for one.
            return Reply{status, {{"Content-Type", "text/plain"}}, "unknown key in: " + request};
        });
        const struct {
            const char* what;
            json settings;
        } cases[] = {
            {"in a header", {{"url", local(server)}, {"headers", {{"X-Api-Key", "${KELM_NODE_KEY}"}}}}},
            {"in the query", {{"url", local(server, "/orders?key=${KELM_NODE_KEY}")}}},
            {"in a JSON body", {{"url", local(server)}, {"method", "POST"}, {"body", R"({"key":"${KELM_NODE_KEY}"})"}}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, status));
            const auto ran = run_node(make_node(http_config(c.settings)), json::object());
            ASSERT_FALSE(ran.ok());
            // The bare `f1c0ffee` run has no character that URL or JSON escaping changes, so it
            // betrays a value that was masked only in part.
            for (const std::string form : {value, std::string("k%2F93%2Bf1c0ffee%3D%3D"), std::string("f1c0ffee")})
                EXPECT_EQ(ran.message().find(form), std::string::npos) << ran.message();
        }
    }
}

TEST(HttpNode, DryRunStillJudgesTheHost) {
    records::TestRecorder recorder;
    const auto ran =
        run_node(make_node(http_config({{"url", "https://other.example.org/x"}})), json::object(), &recorder);
    // The allowlist is applied before the request is recorded, which the empty effect list below
    // confirms, so this dry run fails just as a live one would.
    ASSERT_TRUE(ran.final());
    EXPECT_EQ(ran.message(), "http host 'other.example.org' is not in the allowlist");
    EXPECT_TRUE(recorder.sink_effects().empty());
}

// Forms whose real host differs from what a careless reader sees: none may
// reach any server, allowlisted loopback included.
TEST(HttpNode, HostileUrlFormsAreRefusedBeforeAnyConnection) {
    LoopbackServer server([](const std::string&) { return Reply{}; });
    const std::string port = std::to_string(server.port());
    const struct {
        std::string url;
        std::string message;
    } cases[] = {
        {"http://evil.example\\@127.0.0.1:" + port + "/x", "?"},
        {"http://127.0.0.1:" + port + "@evil.example/x", "http host 'evil.example' is not in the allowlist"},
        {"http://user:pw@evil.example:" + port + "/x", "http host 'evil.example' is not in the allowlist"},
        {"http://2130706434:" + port + "/x", "http host '127.0.0.2' is not in the allowlist"},
        {"http://0x7f.1:" + port + "/x", "http host '127.0.0.1' is not in the allowlist"},
        {"http://[::ffff:127.0.0.1]:" + port + "/x", "?"},
        {"http://[fe80::1]:" + port + "/x", "http host '[fe80::1]' is not in the allowlist"},
    };
    auto env = test_env();
    // Loopback itself is not listed here, only a longer name that begins with it, so a comparison
    // by prefix would let `0x7f.1` through and show up as a connection.
    env->host_allowlist = {"127.0.0.1.example", "api.example.com"};
    for (const auto& c : cases) {
        const auto ran = run_node(make_node(http_config({{"url", c.url}}), env), json::object());
        EXPECT_TRUE(ran.final()) << c.url;
        if (c.message != "?") EXPECT_EQ(ran.message(), c.message) << c.url;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpNode, AnAllowlistedIpv6LiteralIsSent) {
    LoopbackServer server(
        [](const std::string&) {
            return Reply{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
        },
        true);
    // A machine without IPv6 cannot bind the server; that says nothing about the node, so the test
    // is skipped, not failed.
    if (!server.bound()) GTEST_SKIP() << "no IPv6 loopback here";
    const auto ran = run_node(
        make_node(http_config({{"url", "http://[::1]:" + std::to_string(server.port()) + "/v6"}})), json::object());
    ASSERT_TRUE(ran.ok()) << ran.message();
    EXPECT_EQ(ran.record(), json({{"ok", true}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /v6 HTTP/1.1")) << server.requests()[0];
}

TEST(HttpNode, ARecordValueOfDotsStaysInItsPathSegment) {
    LoopbackServer server([](const std::string&) {
        return Reply{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
    });
    // `${id}` fills one segment. With the dots put in raw, `/orders/../status` would be normalized
    // to `/status`, a different resource; encoded as `%2E%2E` they stay in place.
    const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orders/${id}/status";
    const auto ran = run_node(make_node(http_config({{"url", url}})), json{{"id", ".."}});
    ASSERT_TRUE(ran.ok()) << ran.message();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /orders/%2E%2E/status HTTP/1.1")) << server.requests()[0];
}

TEST(HttpNode, AnswersAreHeldToTheSizeLimitAndTheTimeout) {
    const std::size_t limit = 4096;
    // The limit is inclusive: 4096 bytes pass and 4097 fail. Too large an answer fails for good,
    // while a time-out may be retried.
    const struct {
        Reply reply;
        bool ok;
        bool retryable;
        std::string message;
        // The reply is held back until the node has given up.
        bool late = false;
    } cases[] = {
        {Reply{200, {{"Content-Type", "text/plain"}}, std::string(limit, 'a')}, true, false, ""},
        {Reply{200, {{"Content-Type", "text/plain"}}, std::string(limit + 1, 'a')}, false, false,
         "http GET 127.0.0.1: response larger than the 4096-byte limit"},
        {Reply{200, {{"Content-Type", "text/plain"}}, std::string(limit * 3, 'a'), {}, true}, false, false,
         "http GET 127.0.0.1: response larger than the 4096-byte limit"},
        {Reply{200, {{"Content-Type", "text/plain"}}, "late"}, false, true, "http GET 127.0.0.1: timed out after 300ms",
         true},
    };
    for (const auto& c : cases) {
        // Declared ahead of the server, so it outlives the handler that polls it.
        std::atomic<bool> gave_up{false};
        LoopbackServer server([&](const std::string&) {
            while (c.late && !gave_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return c.reply;
        });
        const auto started = std::chrono::steady_clock::now();
        // The node's `timeout_ms` of 300 takes precedence over the environment's 5 seconds, while
        // the size limit comes in through the environment.
        const auto ran = run_node(
            make_node(http_config({{"url", local(server)}, {"timeout_ms", 300}}), test_env(8, limit)), json::object());
        EXPECT_EQ(ran.ok(), c.ok) << ran.message();
        EXPECT_EQ(ran.retryable(), c.retryable) << ran.message();
        if (c.ok) EXPECT_EQ(ran.record(), json(std::string(limit, 'a')));
        if (!c.ok) EXPECT_EQ(ran.message(), c.message);
        // Keeps a node that waits out the environment's 5 seconds, in place of its own 300
        // milliseconds, from passing unnoticed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // Lets the held reply go, so the server can stop.
        gave_up = true;
    }
}

TEST(HttpNode, SendsHeadersInOrderAndAddsJsonContentTypeOnlyWhenMissing) {
    LoopbackServer server([](const std::string&) { return Reply{201, {}, ""}; });
    const HttpNode typed = make_node(http_config(
        {{"url", local(server)}, {"method", "POST"}, {"headers", {{"content-type", "text/csv"}}}, {"body", "a,b"}}));
    ASSERT_TRUE(run_node(typed, json::object()).ok());
    const HttpNode plain = make_node(http_config({{"url", local(server)}, {"method", "POST"}, {"body", "{}"}}));
    const auto ran = run_node(plain, json::object());
    ASSERT_TRUE(ran.ok()) << ran.message();
    // An answer with no body and no JSON type gives an empty string, not null.
    EXPECT_EQ(ran.record(), json(""));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Header names are case-insensitive, so the raw request is lower-cased before the search. The
    // configured name is lower case too, and still has to stop the default from being added.
    const auto lower0 = core::ascii_lower(requests[0]);
    EXPECT_EQ(lower0.find("content-type: application/json"), std::string::npos) << requests[0];
    EXPECT_NE(lower0.find("content-type: text/csv"), std::string::npos);
    EXPECT_NE(core::ascii_lower(requests[1]).find("content-type: application/json"), std::string::npos);
}

// A control character the record puts into a header can never be sent:
// the record fails for good, with nothing sent, rather than being retried.
TEST(HttpNode, AHeaderTheRecordMadeUnsendableFailsForGood) {
    LoopbackServer server([](const std::string&) { return Reply{}; });
    const HttpNode node =
        make_node(http_config({{"url", local(server)}, {"method", "POST"}, {"headers", {{"X-Tag", "${tag}"}}}}));
    // The length 3 is spelled out because a C string ends at its first NUL; without it the value
    // would be just `a` and perfectly sendable.
    for (const std::string tag : {std::string("a\x01b"), std::string("a\0b", 3), std::string("a\x7f")}) {
        const auto ran = run_node(node, json{{"tag", tag}});
        ASSERT_FALSE(ran.ok());
        EXPECT_TRUE(ran.final()) << ran.message();
        EXPECT_NE(ran.message().find("invalid header X-Tag"), std::string::npos) << ran.message();
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpNode, OnePermitSendsRecordsOneAfterTheOther) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Counts how many requests are being answered at the same moment and keeps the highest count.
    // The 100-millisecond stay gives a second request time to arrive, so that an ignored permit
    // can show as 2 or more.
    LoopbackServer server([&](const std::string&) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inside;
        return Reply{};
    });
    auto env = test_env(1);
    const HttpNode node(http_config({{"url", local(server)}}), http_node_shared(env));
    boost::asio::io_context io;
    std::vector<testing_support::Ran> done;
    // Held by pointer because each coroutine keeps the address of its context, and a vector of
    // values would move its elements as it grows.
    std::vector<std::unique_ptr<records::StepContext>> contexts;
    for (int i = 0; i < 3; ++i) {
        contexts.push_back(std::make_unique<records::StepContext>());
        // `ctx` is captured by value when the coroutine is spawned; the rest goes by reference,
        // which holds because `io.run()` below ends the coroutines before this scope does.
        boost::asio::co_spawn(
            io,
            [&, ctx = contexts.back().get()]() -> boost::asio::awaitable<void> {
                done.push_back(testing_support::settle(
                    co_await node.process(records::Frame::make(json::object(), "t", "m"), *ctx)));
            },
            boost::asio::detached);
    }
    io.run();
    ASSERT_EQ(done.size(), 3u);
    for (const auto& d : done) EXPECT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(most.load(), 1);

    // A permit held longer than the time-out: the waiting call gives up.
    auto held = test_env(1);
    const HttpNode waiting(http_config({{"url", local(server)}, {"timeout_ms", 50}}), http_node_shared(held));
    boost::asio::io_context io2;
    std::optional<node_env::SemaphorePermit> permit;
    std::optional<testing_support::Ran> ran;
    records::StepContext ctx;
    boost::asio::co_spawn(
        io2,
        [&]() -> boost::asio::awaitable<void> {
            // Takes the only permit before the node asks, and keeps it while the node waits, so
            // the call can end only by running out of time.
            permit = co_await held->slots.acquire();
            ran.emplace(
                testing_support::settle(co_await waiting.process(records::Frame::make(json::object(), "t", "m"), ctx)));
        },
        boost::asio::detached);
    io2.run();
    ASSERT_TRUE(ran);
    // A wait for a slot that runs out is final, whereas a request that times out may be retried.
    EXPECT_TRUE(ran->final());
    EXPECT_EQ(ran->message(), "http concurrency limit reached (waited 50ms for a free slot)");
}

// A step cut off (as the invocation's deadline cuts it) stops waiting for
// its request, but the request runs on to its own time-out and keeps its
// permit: the calls after it must not send beside it.
TEST(HttpNode, ACutOffCallKeepsItsPermitUntilItsRequestEnds) {
    // Holds the first answer back until the node that asked for it is gone.
    std::atomic<bool> release{false};
    LoopbackServer server([&](const std::string&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Reply{};
    });
    // Kept outside the block below: the request still running needs the permit's semaphore after
    // the node and its `io_context` are destroyed.
    auto env = test_env(1);
    {
        const HttpNode node(http_config({{"url", local(server)}, {"method", "POST"}, {"timeout_ms", 5000}}),
                            http_node_shared(env));
        boost::asio::io_context io;
        records::StepContext ctx;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                using namespace boost::asio::experimental::awaitable_operators;
                // The first pass sends and is cut off after 200 milliseconds with its request
                // still open; the second and third find the permit taken and are cut off while
                // waiting. Were the permit given back with the cut, the server would see further
                // connections.
                for (int i = 0; i < 3; ++i) {
                    boost::asio::steady_timer cut(co_await boost::asio::this_coro::executor,
                                                  std::chrono::milliseconds(200));
                    (void)co_await (node.process(records::Frame::make(json::object(), "t", "m"), ctx) ||
                                    cut.async_wait(boost::asio::use_awaitable));
                }
            },
            boost::asio::detached);
        io.run();
    }
    release = true;
    // The first request ends with its answer and gives its permit back.
    boost::asio::io_context io;
    // Waits for the one permit, so `io.run()` returns only after the request has given it back.
    // The connection count below is taken after that.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { (void)co_await env->slots.acquire(); }, boost::asio::detached);
    io.run();
    EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpNode, MockedNodesWithoutServicesFailWithTheNoServiceTexts) {
    // The host is not in the allowlist, yet the messages speak of the mock: a mocked node does not
    // get as far as the host check. The URL itself still has to parse, as the last row shows. `
    // erp ` is trimmed before it is looked up.
    const struct {
        HttpNodeConfig config;
        std::string message;
    } cases[] = {
        {http_config({{"url", "https://not-allowlisted.example/x"}, {"mock", true}}),
         "http node 'n1': `mock` is on but no mock service is defined (flow `mocks` or mocks.json)"},
        {http_config({{"url", "https://not-allowlisted.example/x"}, {"mock", true}, {"mock_service", " erp "}}),
         "http node 'n1': mock service 'erp' is not defined (define it in the flow's `mocks` or mocks.json; known: "
         "none)"},
        {soap_config({{"url", "https://not-allowlisted.example/x"}, {"mock", true}}),
         "soap node 's1': `mock` is on but no mock service is defined (flow `mocks` or mocks.json)"},
        {http_config({{"url", "not a url"}, {"mock", true}}), "?"},
    };
    for (const auto& c : cases) {
        const auto ran = run_node(make_node(c.config), json::object());
        EXPECT_TRUE(ran.final());
        if (c.message != "?")
            EXPECT_EQ(ran.message(), c.message);
        else
            EXPECT_TRUE(ran.message().starts_with("invalid url 'not a url': ")) << ran.message();
    }
}

// Serves every call with an empty SOAP answer and keeps what it was sent.
struct RecordingMocks : MockServices {
    // `mutable` because `serve` is const in the interface; a test reads this after the run to see
    // what was sent.
    mutable std::vector<MockRequest> seen;
    std::vector<std::string> names() const override { return {"erp"}; }
    bool contains(std::string_view name) const override { return name == "erp"; }
    boost::asio::awaitable<std::optional<MockAnswer>> serve(std::string, MockRequest request) const override {
        seen.push_back(std::move(request));
        co_return MockAnswer{200, "text/xml",
                             R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body/></Envelope>)"};
    }
};

// What a mock service is sent reaches its call log, which viewers read: the
// WS-Security password never goes there, in any of its forms.
TEST(HttpNode, AMockedSoapNodeSendsNoWsSecurityPassword) {
    // A password with `&` and `<` would go into the envelope escaped, so its row looks for both
    // spellings.
    const struct {
        const char* password;
        const char* form;
        std::vector<std::string> never_sent;
    } cases[] = {
        {"s3cret-pw", "text", {"s3cret-pw"}},
        {"p&ss<word", "text", {"p&ss<word", "p&amp;ss&lt;word"}},
        {"s3cret-pw", "digest", {"s3cret-pw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + c.password);
        ::setenv("KELM_NODE_KEY", c.password, 1);
        auto mocks = std::make_shared<RecordingMocks>();
        auto shared = http_node_shared(test_env());
        shared.mocks = mocks;
        const HttpNode node(
            soap_config({{"url", "https://erp.example/soap"},
                         {"mock", true},
                         {"wsse", {{"username", "u"}, {"password", "${KELM_NODE_KEY}"}, {"password_type", c.form}}}}),
            shared);
        const auto ran = run_node(node, json::object());
        EXPECT_FALSE(ran.final()) << ran.message();
        ASSERT_EQ(mocks->seen.size(), 1u);
        const std::string body = mocks->seen[0].body.value_or("");
        // The user name has to be there: it proves the WS-Security header was built, so that the
        // absent password is not due to an absent header.
        EXPECT_NE(body.find("<wsse:Username>u</wsse:Username>"), std::string::npos) << body;
        for (const auto& secret : c.never_sent) EXPECT_EQ(body.find(secret), std::string::npos) << body;
    }
    ::unsetenv("KELM_NODE_KEY");
}

// A mocked http node sends the mock what it would send (the mock matches on
// it) and names the environment values its templates expanded, which the
// call log masks.
TEST(HttpNode, AMockedHttpNodeNamesTheEnvironmentValuesTheLogMasks) {
    const struct {
        const char* where;
        json settings;
    } cases[] = {
        {"a header", {{"url", "https://erp.example/x"}, {"headers", {{"X-Api-Key", "${KELM_NODE_KEY}"}}}}},
        {"the query", {{"url", "https://erp.example/x?key=${KELM_NODE_KEY}"}}},
        {"the path", {{"url", "https://erp.example/${KELM_NODE_KEY}/x"}}},
        {"the body", {{"url", "https://erp.example/x"}, {"method", "POST"}, {"body", R"({"k":"${KELM_NODE_KEY}"})"}}},
    };
    ::setenv("KELM_NODE_KEY", "node-key-42", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        auto mocks = std::make_shared<RecordingMocks>();
        auto shared = http_node_shared(test_env());
        shared.mocks = mocks;
        json settings = c.settings;
        settings["mock"] = true;
        const HttpNode node(http_config(settings), shared);
        (void)run_node(node, json::object());
        ASSERT_EQ(mocks->seen.size(), 1u);
        const auto& sent = mocks->seen[0];
        // Path, query, body and headers are joined because each row puts the key in a different
        // place. The key has no character that a URL or JSON would escape, so one plain search
        // serves them all.
        std::string all = sent.path + "?" + sent.query.value_or("") + "\n" + sent.body.value_or("");
        for (const auto& [name, value] : sent.headers) all += "\n" + name + ": " + value;
        EXPECT_NE(all.find("node-key-42"), std::string::npos) << all;
        // The mock gets the real value so its rules can match, and with it the list of values to
        // hide.
        EXPECT_NE(std::ranges::find(sent.record_masks, "node-key-42"), sent.record_masks.end());
    }
    ::unsetenv("KELM_NODE_KEY");
}

// The response step on its own: answers in, outcome and record out.
TEST(HttpNodeResponse, ClassifiesStatusesAndReadsBodies) {
    // An empty body is a string when the answer is not marked as JSON, but a final failure when it
    // is. Of the statuses here 408, 429, 500 and 503 are retried; 302 fails, as redirects are not
    // followed.
    const struct {
        json settings;
        int status;
        bool json_flag;
        std::string body;
        std::string outcome;  // "ok", "final", "retry"
        json record;          // for "ok"
        std::string message;  // for failures
    } cases[] = {
        {{}, 200, true, R"({"a":1})", "ok", {{"a", 1}}, ""},
        {{{"merge", "merge"}}, 204, false, "", "ok", {{"x", 1}, {"metadata", {{"http_response", ""}}}}, ""},
        {{}, 204, false, "", "ok", "", ""},
        {{}, 200, true, "", "final", nullptr, "http 127.0.0.1: invalid JSON response: "},
        {{}, 404, false, "nope", "final", nullptr, "http GET 127.0.0.1 returned 404 Not Found: nope"},
        {{}, 408, false, "", "retry", nullptr, "http GET 127.0.0.1 returned 408 Request Timeout: "},
        {{}, 429, false, "", "retry", nullptr, "http GET 127.0.0.1 returned 429 Too Many Requests: "},
        {{}, 503, false, "down", "retry", nullptr, "http GET 127.0.0.1 returned 503 Service Unavailable: down"},
        {{}, 401, false, "no", "final", nullptr, "http GET 127.0.0.1 returned 401 Unauthorized: no"},
        {{}, 302, false, "", "final", nullptr, "http GET 127.0.0.1 returned 302 Found: "},
        {{},
         500,
         false,
         std::string(300, 'z'),
         "retry",
         nullptr,
         "http GET 127.0.0.1 returned 500 Internal Server Error: " + std::string(200, 'z')},
    };
    for (const auto& c : cases) {
        json settings = c.settings;
        settings["url"] = "http://127.0.0.1/x";
        const HttpNode node = make_node(http_config(settings));
        auto frame = records::Frame::make(json{{"x", 1}}, "t", "m");
        // `HttpAnswer` takes the address of this, the extra secret to mask, so it must live
        // through the call. Empty means there is none.
        const std::optional<std::string> none;
        const auto ran = testing_support::settle(node.handle_response(
            std::move(frame), HttpAnswer{"127.0.0.1", c.status, c.json_flag, c.body, nullptr, false, &none}));
        SCOPED_TRACE(c.status);
        if (c.outcome == "ok") {
            ASSERT_TRUE(ran.ok()) << ran.message();
            EXPECT_EQ(ran.record(), c.record);
        } else {
            EXPECT_EQ(ran.final(), c.outcome == "final");
            EXPECT_EQ(ran.retryable(), c.outcome == "retry");
            // Compared by its beginning, because the JSON parser's own words follow the expected
            // text in one row.
            EXPECT_TRUE(ran.message().starts_with(c.message)) << ran.message();
        }
    }
}

TEST(HttpNodeResponse, UnauthorizedAnswersNameTheirHint) {
    // This one and the next differ in the last flag of `TokenUse` alone: false for a token that
    // was already at hand, true for one newly issued.
    const http_auth::AppliedAuth cached{
        {}, {"tok-123456"}, "Bearer tok-123456", http_auth::TokenUse{"k", "tok-123456", false}};
    const http_auth::AppliedAuth fresh{
        {}, {"tok-123456"}, "Bearer tok-123456", http_auth::TokenUse{"k", "tok-123456", true}};
    const json client_credentials{{"type", "oauth2_client_credentials"},
                                  {"token_url", "https://api.example.com/token"},
                                  {"client_id", "c"},
                                  {"client_secret", "${KELM_NODE_KEY}"}};
    // The hint tells an old token from a new one. A rejected old token may simply have expired;
    // after a repeat, or with a token that was new to begin with, the client settings are the
    // likelier cause, so both rows get the same longer text.
    const struct {
        json auth;
        const http_auth::AppliedAuth* applied;
        bool repeat;
        std::string hint;
    } cases[] = {
        {{{"type", "bearer"}, {"token", "${KELM_NODE_KEY}"}},
         nullptr,
         false,
         "(bearer): the bearer token was rejected (expired or revoked?): "},
        {client_credentials, &cached, false, "(oauth2_client_credentials): the OAuth2 access token was rejected: "},
        {client_credentials, &cached, true,
         "(oauth2_client_credentials): the API still rejected a freshly issued OAuth2 token: check the client "
         "id/secret, the scope and that the integration is enabled for this API: "},
        {client_credentials, &fresh, false,
         "(oauth2_client_credentials): the API still rejected a freshly issued OAuth2 token: check the client "
         "id/secret, the scope and that the integration is enabled for this API: "},
    };
    for (const auto& c : cases) {
        const HttpNode node = make_node(http_config({{"url", "http://127.0.0.1/x"}, {"auth", c.auth}}));
        const std::optional<std::string> none;
        const auto outcome =
            node.handle_response(records::Frame::make(json::object(), "t", "m"),
                                 HttpAnswer{"127.0.0.1", 401, false, "echo tok-123456", c.applied, c.repeat, &none});
        const auto* failed = std::get_if<records::outcome::Fail>(&outcome);
        ASSERT_NE(failed, nullptr);
        // The token is masked when the applied auth names it; the bearer row passes none, so its
        // echo comes through as sent.
        EXPECT_EQ(failed->message, "http GET 127.0.0.1 returned 401 Unauthorized " + c.hint +
                                       (c.applied ? "echo ***" : "echo tok-123456"));
    }
}

// A secret the answer echoes is masked whole, wherever the cut of the
// answer's text falls.
TEST(HttpNodeResponse, AnEchoedSecretIsMaskedAcrossTheCut) {
    const std::string token = "tok-123456";
    const http_auth::AppliedAuth applied{{}, {token}, "Bearer " + token, http_auth::TokenUse{"k", token, false}};
    const json auth{{"type", "oauth2_client_credentials"},
                    {"token_url", "https://api.example.com/token"},
                    {"client_id", "c"},
                    {"client_secret", "${KELM_NODE_KEY}"}};
    const HttpNode node = make_node(http_config({{"url", "http://127.0.0.1/x"}, {"auth", auth}}));
    const std::optional<std::string> none;
    for (const int status : {401, 500}) {
        // The text shown ends after 200 characters and the token has 10. After 190 it just fits;
        // after 196 a cut made before masking would leave `tok-`, which no longer matches the
        // secret and would slip through.
        for (const std::size_t filler : {0u, 186u, 190u, 193u, 196u, 199u}) {
            SCOPED_TRACE(fmt::format("{} after {} characters", status, filler));
            const auto outcome = node.handle_response(
                records::Frame::make(json::object(), "t", "m"),
                HttpAnswer{"127.0.0.1", status, false, std::string(filler, 'x') + token, &applied, false, &none});
            std::string message;
            // 401 ends in `Fail` and 500 in `Retry`, so the message is taken from whichever is
            // there; the assertion below catches an outcome that is neither.
            if (const auto* failed = std::get_if<records::outcome::Fail>(&outcome)) message = failed->message;
            if (const auto* retried = std::get_if<records::outcome::Retry>(&outcome)) message = retried->message;
            ASSERT_FALSE(message.empty());
            EXPECT_EQ(message.find(token.substr(0, 4)), std::string::npos) << message;
        }
    }
}

// A fault's detail is cut for the message: a secret it echoes is masked
// before the cut, wherever the cut falls.
TEST(HttpNodeResponse, ASecretAFaultEchoesIsMaskedAcrossTheCut) {
    const std::string password = "pw-SECRET-VALUE-0123456789";
    const std::optional<std::string> extra(password);
    const HttpNode node = make_node(soap_config({{"url", "http://127.0.0.1/x"}}));
    // The password has 26 characters, and the steps overlap: a cut anywhere from 271 to 320
    // characters into the echoed text splits it in at least one round.
    for (const std::size_t filler : {0u, 270u, 280u, 285u, 290u, 295u}) {
        SCOPED_TRACE(filler);
        const std::string body =
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
            "<faultcode>s:Server</faultcode><faultstring>refused</faultstring><detail><echo>" +
            std::string(filler, 'x') + password + "</echo></detail></s:Fault></s:Body></s:Envelope>";
        const auto ran = testing_support::settle(
            node.handle_response(records::Frame::make(json{{"x", 1}}, "t", "m"),
                                 HttpAnswer{"127.0.0.1", 500, false, body, nullptr, false, &extra}));
        ASSERT_TRUE(ran.final()) << ran.message();
        EXPECT_EQ(ran.message().find(password.substr(0, 4)), std::string::npos) << ran.message();
    }
}

TEST(HttpNodeResponse, SoapFaultsWinOverTheStatus) {
    // Two byte order marks come before the envelope; the reading of the answer has to get past
    // both.
    const std::string fault11 =
        "\xEF\xBB\xBF\xEF\xBB\xBF<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<s:Fault><faultcode>s:Server</faultcode><faultstring>no such order pw-secret</faultstring></s:Fault>"
        "</s:Body></s:Envelope>";
    // The first element in the body decides: a `Fault` after the response does not make this a
    // fault.
    const std::string answer =
        "<Envelope><Body><GetOrderResponse><id>7</id></GetOrderResponse><Fault/></Body></Envelope>";
    // A readable fault is judged before the status, so 200 and 500 end alike, and it is final
    // where a plain 500 would be retried. With `on_fault` set to `emit` it becomes data: the
    // record keeps its fields and gains `soap_fault`. When the answer is not XML the status
    // decides for a 500, and a 200 fails for good. An empty SOAP body yields a null record.
    const struct {
        json settings;
        int status;
        std::string body;
        std::string outcome;
        json record;
        std::string message;
    } cases[] = {
        {{}, 500, fault11, "final", nullptr, "SOAP Fault s:Server: no such order ***"},
        {{}, 200, fault11, "final", nullptr, "SOAP Fault s:Server: no such order ***"},
        {{{"on_fault", "emit"}},
         500,
         fault11,
         "ok",
         {{"x", 1},
          {"soap_fault",
           {{"faultcode", "s:Server"},
            {"faultstring", "no such order pw-secret"},
            {"faultactor", nullptr},
            {"detail", nullptr}}}},
         ""},
        {{}, 500, "not xml", "retry", nullptr, "soap POST 127.0.0.1 returned 500 Internal Server Error: not xml"},
        {{}, 200, "not xml", "final", nullptr, "soap 127.0.0.1: invalid XML: "},
        {{}, 200, "<root/>", "final", nullptr, "soap 127.0.0.1: not a SOAP envelope (root element <root>)"},
        {{}, 200, "<Envelope/>", "final", nullptr, "soap 127.0.0.1: SOAP envelope has no <Body>"},
        {{}, 200, answer, "ok", {{"GetOrderResponse", {{"id", "7"}}}}, ""},
        {{}, 200, "<Envelope><Body/></Envelope>", "ok", nullptr, ""},
    };
    for (const auto& c : cases) {
        json settings = c.settings;
        settings["url"] = "http://127.0.0.1/x";
        const HttpNode node = make_node(soap_config(settings));
        const std::optional<std::string> extra("pw-secret");
        const auto ran = testing_support::settle(
            node.handle_response(records::Frame::make(json{{"x", 1}}, "t", "m"),
                                 HttpAnswer{"127.0.0.1", c.status, false, c.body, nullptr, false, &extra}));
        SCOPED_TRACE(c.body);
        if (c.outcome == "ok") {
            ASSERT_TRUE(ran.ok()) << ran.message();
            EXPECT_EQ(ran.record(), c.record);
        } else {
            EXPECT_EQ(ran.final(), c.outcome == "final") << ran.message();
            EXPECT_EQ(ran.retryable(), c.outcome == "retry");
            EXPECT_TRUE(ran.message().starts_with(c.message)) << ran.message();
        }
    }
}

// Where a successful answer goes, and the step it notes.
TEST(HttpNodeResponse, PlacesTheAnswerAsTheMergeFlagSays) {
    const json answer{{"a", 1}};
    // Merging needs an object to merge into. The answer goes to `metadata.http_response`,
    // replacing what was there and keeping its neighbours, so `{other: 2, http_response: 0}`
    // becomes `{other: 2, http_response: {a: 1}}`. An array or a text cannot take it, and the
    // answer replaces the record as if merging were off.
    const struct {
        bool merge;
        json record;
        json placed;
    } cases[] = {
        {true, {{"x", 1}}, {{"x", 1}, {"metadata", {{"http_response", answer}}}}},
        {true,
         {{"metadata", {{"other", 2}, {"http_response", 0}}}},
         {{"metadata", {{"other", 2}, {"http_response", answer}}}}},
        // Metadata that is no object keeps the record; the answer is lost.
        {true, {{"x", 1}, {"metadata", "x"}}, {{"x", 1}, {"metadata", "x"}}},
        {true, json::array({1, 2}), answer},
        {true, "text", answer},
        {false, {{"x", 1}}, answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        json settings{{"url", "http://127.0.0.1/x"}};
        if (c.merge) settings["merge"] = "merge";
        const HttpNode node = make_node(http_config(settings));
        const std::optional<std::string> none;
        const auto ran = testing_support::settle(
            node.handle_response(records::Frame::make(c.record, "t", "m"),
                                 HttpAnswer{"127.0.0.1", 201, true, answer.dump(), nullptr, false, &none}));
        ASSERT_TRUE(ran.ok()) << ran.message();
        EXPECT_EQ(ran.record(), c.placed);
        ASSERT_FALSE(ran.frame.trace.empty());
        const auto& step = ran.frame.trace.back();
        EXPECT_EQ(step.node_id, "n1");
        EXPECT_EQ(step.kind, "http");
        EXPECT_EQ(step.port, "out");
        EXPECT_EQ(step.message, "HTTP 201");
    }

    // The same node with SOAP settings notes a soap step.
    const HttpNode soap = make_node(soap_config({{"url", "http://127.0.0.1/x"}}));
    const std::optional<std::string> none;
    const auto ran = testing_support::settle(soap.handle_response(
        records::Frame::make(json{{"x", 1}}, "t", "m"),
        HttpAnswer{"127.0.0.1", 200, false, "<Envelope><Body><R>7</R></Body></Envelope>", nullptr, false, &none}));
    ASSERT_TRUE(ran.ok()) << ran.message();
    ASSERT_FALSE(ran.frame.trace.empty());
    EXPECT_EQ(ran.frame.trace.back().node_id, "s1");
    // The step's kind follows the config's soap part; the node class is the same.
    EXPECT_EQ(ran.frame.trace.back().kind, "soap");
    EXPECT_EQ(ran.frame.trace.back().message, "HTTP 200");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::http
