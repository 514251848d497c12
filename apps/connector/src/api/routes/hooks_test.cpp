// Signed webhook calls over the real server, from senders that sign with
// openssl: each scheme's good and bad signatures, the caller's address (a
// forwarding header believed only from a trusted proxy), the hook's body
// limit by declared length and by bytes, the slow and the unreadable body,
// the record that reaches the flow, and the answers of "on_done" and
// "on_receipt" hooks.
#include "api/routes/hooks.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "core/alert.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/peer_script_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "sources/webhook/webhook_test_support.hpp"

namespace kelm::api::testing {
namespace {

using pipeline::executor::testing::AlertsKept;
using pipeline::executor::testing::collect;
using pipeline::executor::testing::fail_with;
using pipeline::executor::testing::PipelineBuilder;
using pipeline::executor::testing::retry_with;
using routes::declared_body_length;
using routes::hook_caller_allowed;
using sources::webhook::DokuSignature;
using sources::webhook::GlobaltixSignature;
using sources::webhook::HmacSha256Signature;
using sources::webhook::RespondMode;
using sources::webhook::WebhookRoute;
using sources::webhook::test_support::openssl_hmac_base64;
using sources::webhook::test_support::openssl_hmac_hex;
using sources::webhook::test_support::openssl_sha256_base64;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = bhttp::response<bhttp::string_body>;

// Signs the good calls of the whole suite; the forged ones use another key.
const std::string kSecret = "hook-secret";

// Fills both the textual allow_ips and the parsed allowed_networks, since the address check reads
// the parsed list alone. Entries must be valid networks: the parse result is dereferenced
// unchecked.
WebhookRoute hmac_hook(std::string name, std::vector<std::string> allow_ips = {},
                       std::optional<std::string> client_ip_header = std::nullopt) {
    WebhookRoute hook;
    hook.name = std::move(name);
    hook.secret = kSecret;
    hook.spec.signature = HmacSha256Signature{.header = "X-Signature", .prefix = "sha256="};
    hook.spec.allow_ips = allow_ips;
    hook.spec.client_ip_header = std::move(client_ip_header);
    for (const auto& entry : allow_ips) hook.allowed_networks.push_back(*sources::webhook::parse_ip_network(entry));
    return hook;
}

// Serves one hook per behaviour over a real socket. A hook "x" reaches its flow through the
// pipeline key "webhook:x", so the two lists in SetUp have to agree on names; "lonely" is a hook
// without a pipeline on purpose. Records that pass end up in `seen_`, and gates hold others back
// until a test releases them.
class HooksOverHttp : public FlowOverHttp {
protected:
    void SetUp() override {
        // Set before the base SetUp so that it is in place when that runs. The object is fully
        // constructed by now, so the virtual call reaches a derived fixture's list.
        trusted_proxies_ = trusted();
        FlowOverHttp::SetUp();
        PipelineBuilder passes, fails, retries, late, full, holds, slow_retry, slow_pass, slow_wait;
        passes.node("keep", collect(seen_));
        holds.node("hold", pipeline::executor::testing::held(gate_));
        slow_retry.node("hold", pipeline::executor::testing::held(slow_retry_gate_));
        slow_retry.node("call", retry_with("upstream busy"));
        // The record waits at the gate first and meets the retry afterwards, so the test decides
        // when the verdict comes.
        slow_retry.wire("hold", "out", {"call"});
        slow_pass.node("hold", pipeline::executor::testing::held(slow_pass_gate_));
        slow_pass.node("keep", collect(seen_));
        slow_pass.wire("hold", "out", {"keep"});
        slow_wait.node("hold", pipeline::executor::testing::held(slow_wait_gate_));
        slow_wait.node("call", retry_with("upstream busy"));
        slow_wait.wire("hold", "out", {"call"});
        fails.node("check", fail_with("amount must be positive"));
        retries.node("call", retry_with("upstream busy"));
        late.node("call", retry_with("upstream busy"));
        full.node("keep", collect(seen_));
        // Appends a sink with the target "push" to the built pipeline's node list, which gives the
        // back-pressure check something to find full. The cast is needed because build() hands out
        // a pointer to const.
        std::const_pointer_cast<pipeline::executor::CompiledPipeline>(full.build())
            ->input.nodes.emplace_back(pipeline::nodes::SinkNodeSpec{"out", {"push"}, std::nullopt});
        // Six hooks share the pipeline `passes`, and with it `seen_`; a test that counts records
        // there must know which hooks it called.
        install({{"webhook:orders", passes},
                 {"webhook:gated", passes},
                 {"webhook:proxied", passes},
                 {"webhook:small", passes},
                 {"webhook:doku", passes},
                 {"webhook:gtix", passes},
                 {"webhook:fails", fails},
                 {"webhook:retries", retries},
                 {"webhook:late", late},
                 {"webhook:full", full},
                 {"webhook:held", holds},
                 {"webhook:slowretry", slow_retry},
                 {"webhook:slowpass", slow_pass},
                 {"webhook:slowwait", slow_wait}});

        auto orders = hmac_hook("orders");
        orders.capture_headers = {"x-event"};
        auto small = hmac_hook("small");
        // Small enough for a test to write bodies of exactly the limit and just over it.
        small.spec.max_body_bytes = 16;
        auto held_hook = hmac_hook("held");
        // A long wait, so that the caller can hang up while its call is still open and not yet
        // answered 202.
        held_hook.spec.wait_ms = 120000;
        auto late_hook = hmac_hook("late");
        late_hook.spec.respond = RespondMode::on_receipt;
        auto slow_retry_hook = hmac_hook("slowretry");
        // Ends while the gate is still shut, which is what brings the 202 "pending".
        slow_retry_hook.spec.wait_ms = 50;
        auto slow_pass_hook = hmac_hook("slowpass");
        slow_pass_hook.spec.wait_ms = 50;
        auto slow_wait_hook = hmac_hook("slowwait");
        slow_wait_hook.spec.wait_ms = 120000;
        WebhookRoute doku;
        doku.name = "doku";
        doku.secret = kSecret;
        // 300 seconds either way are allowed; the stale stamps in the tests are 3600 seconds old.
        doku.spec.signature = DokuSignature{.client_id = "BRN-1", .tolerance_secs = 300};
        WebhookRoute gtix;
        gtix.name = "gtix";
        gtix.secret = kSecret;
        gtix.spec.signature = GlobaltixSignature{.tolerance_secs = 300};
        engine_->flow_state().webhooks().install(
            {orders, hmac_hook("gated", {"10.0.0.0/8"}), hmac_hook("proxied", {"10.0.0.0/8"}, "X-Forwarded-For"), small,
             doku, gtix, hmac_hook("fails"), hmac_hook("retries"), late_hook, hmac_hook("full"), hmac_hook("lonely"),
             held_hook, slow_retry_hook, slow_pass_hook, slow_wait_hook});
    }
    // The test client connects from the loopback address, so by default its forwarding header is
    // believed.
    virtual std::vector<std::string> trusted() const { return {"127.0.0.1"}; }

    // `name` must be an installed hook, because the result of find is not checked. The counters
    // are live: a test reads them again after a call to see what moved.
    pipeline::executor::WebhookCounters& counters(std::string_view name) {
        return *engine_->flow_state().webhooks().find(name)->counters;
    }

    // Writes `text` as it is, shuts the sending side when `half_close`, and
    // reads the answer.
    Reply raw(const std::string& text, bool half_close = false) {
        // A connection of its own per call, closed on return, so no call depends on what an
        // earlier one left on the socket.
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        asio::write(s, asio::buffer(text));
        if (half_close) s.shutdown(tcp::socket::shutdown_send);
        beast::flat_buffer buffer;
        Reply res;
        bhttp::read(s, buffer, res);
        return res;
    }

    // Writes the headers in the given order and keeps repeated names on separate lines, which the
    // forwarding-header cases depend on. The length is that of the body passed in; a wrong one has
    // to go through raw().
    Reply post(const std::string& target, const std::string& body, const Headers& headers) {
        std::string text = "POST " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
        for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return raw(text);
    }

    // A call to `name` signed like the hmac hooks want it.
    Reply signed_call(const std::string& name, const std::string& body, Headers extra = {}) {
        // The signature covers the exact bytes of `body`, so a test must not reformat the JSON
        // between signing and sending.
        extra.emplace_back("X-Signature", "sha256=" + openssl_hmac_hex(kSecret, body));
        return post("/api/hooks/" + name, body, extra);
    }

    // Sends a signed call to `name` and hangs up once its record has reached
    // `gate`, before any answer.
    void call_and_leave(const std::string& name, const std::string& body,
                        const pipeline::executor::testing::Gate& gate) {
        // The socket is local: leaving the function closes it, and that is the hang-up.
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        asio::write(s, asio::buffer("POST /api/hooks/" + name + " HTTP/1.1\r\nHost: " + host_ +
                                    "\r\nX-Signature: sha256=" + openssl_hmac_hex(kSecret, body) +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        // Waiting for the gate makes sure the record is in the flow before the caller leaves. A
        // failed ASSERT ends just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(core::test_support::wait_until([&] { return gate.entered.load(); }, 30s));
    }

    static nlohmann::json error_body(std::string_view message) { return {{"error", message}, {"ok", false}}; }

    // Shared between the fixture and the collecting nodes, so the records stay readable here.
    std::shared_ptr<std::vector<nlohmann::json>> seen_ = std::make_shared<std::vector<nlohmann::json>>();
    // One gate per held pipeline, so releasing a record in one does not let another run on.
    std::shared_ptr<pipeline::executor::testing::Gate> gate_ = std::make_shared<pipeline::executor::testing::Gate>();
    std::shared_ptr<pipeline::executor::testing::Gate> slow_retry_gate_ =
        std::make_shared<pipeline::executor::testing::Gate>();
    std::shared_ptr<pipeline::executor::testing::Gate> slow_pass_gate_ =
        std::make_shared<pipeline::executor::testing::Gate>();
    std::shared_ptr<pipeline::executor::testing::Gate> slow_wait_gate_ =
        std::make_shared<pipeline::executor::testing::Gate>();
};

TEST_F(HooksOverHttp, EachSchemeAdmitsItsSignatureAndRefusesAForgedOne) {
    const std::string body = R"({"order":42})";
    const std::string ts = core::format_rfc3339_seconds(core::Instant::now());
    // Builds the signed text line by line: client id, request id, time stamp, path and body
    // digest, with no line break at the end. The path is without a query, so the same headers fit
    // the "?attempt=2" targets below.
    auto doku_headers = [&](const std::string& key, const std::string& stamp) {
        const std::string text = "Client-Id:BRN-1\nRequest-Id:r-1\nRequest-Timestamp:" + stamp +
                                 "\nRequest-Target:/api/hooks/doku\nDigest:" + openssl_sha256_base64(body);
        return Headers{{"Client-Id", "BRN-1"},
                       {"Request-Id", "r-1"},
                       {"Request-Timestamp", stamp},
                       {"Signature", "HMACSHA256=" + openssl_hmac_base64(key, text)}};
    };
    // Here the signature travels inside the body and covers the event type and the time stamp,
    // joined by '|', so these calls need no signature header.
    auto gtix_body = [&](const std::string& key, const std::string& stamp) {
        return nlohmann::json{{"eventType", "ticket.sold"},
                              {"timestamp", stamp},
                              {"signature", openssl_hmac_hex(key, "ticket.sold|" + stamp)}}
            .dump();
    };
    // An hour old and rightly signed, so the refusal can come from the time stamp alone.
    const std::string stale = core::format_rfc3339_seconds(core::Instant{core::Instant::now().seconds - 3600, 0});
    struct Case {
        std::string name;
        std::string hook;
        std::string target;
        std::string body;
        Headers headers;
        unsigned status;
        std::string reject;  // how last_reject begins; empty: accepted
    };
    // Each scheme has a good call, one signed with another key and, where a time stamp is signed,
    // a stale one. The two good doku targets differ from the plain path by a query and by an
    // absolute form, and both have to come down to the same signed path.
    const std::vector<Case> cases = {
        {"hmac good",
         "orders",
         "/api/hooks/orders",
         body,
         {{"X-Signature", "sha256=" + openssl_hmac_hex(kSecret, body)}},
         200,
         ""},
        {"hmac other secret",
         "orders",
         "/api/hooks/orders",
         body,
         {{"X-Signature", "sha256=" + openssl_hmac_hex("forged", body)}},
         401,
         "signature does not match ("},
        {"hmac no header", "orders", "/api/hooks/orders", body, {}, 401, "a required signature header is missing ("},
        {"doku good, query not signed", "doku", "/api/hooks/doku?attempt=2", body, doku_headers(kSecret, ts), 200, ""},
        {"doku good, absolute-form target", "doku", "http://127.0.0.1/api/hooks/doku?attempt=2", body,
         doku_headers(kSecret, ts), 200, ""},
        {"doku other secret", "doku", "/api/hooks/doku", body, doku_headers("forged", ts), 401,
         "signature does not match ("},
        {"doku stale", "doku", "/api/hooks/doku", body, doku_headers(kSecret, stale), 401,
         "timestamp outside the tolerance ("},
        {"globaltix good", "gtix", "/api/hooks/gtix", gtix_body(kSecret, ts), {}, 200, ""},
        {"globaltix other secret",
         "gtix",
         "/api/hooks/gtix",
         gtix_body("forged", ts),
         {},
         401,
         "signature does not match ("},
        {"globaltix stale",
         "gtix",
         "/api/hooks/gtix",
         gtix_body(kSecret, stale),
         {},
         401,
         "timestamp outside the tolerance ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& n = counters(c.hook);
        // Several cases share a hook and its counters, so the checks compare with the values
        // before the call instead of with fixed numbers.
        const auto before = std::make_tuple(n.received.load(), n.accepted.load(), n.bad_signature.load());
        const auto r = post(c.target, c.body, c.headers);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        // Moves for refused calls too, since the header stage counts before the signature is
        // looked at.
        EXPECT_EQ(n.received.load(), std::get<0>(before) + 1);
        if (c.reject.empty()) {
            EXPECT_EQ(parse(r.body())["result"], "done");
            EXPECT_EQ(n.accepted.load(), std::get<1>(before) + 1);
            EXPECT_GT(n.last_accepted.load(), 0);
        } else {
            // The sender gets one text for a wrong key, a missing header and a stale stamp; what
            // tells them apart is last_reject below.
            EXPECT_EQ(parse(r.body()), error_body("invalid signature"));
            EXPECT_EQ(n.bad_signature.load(), std::get<2>(before) + 1);
            ASSERT_TRUE(n.last_reject());
            // Compared by its beginning because the text goes on with the time of the refusal in
            // brackets.
            EXPECT_TRUE(n.last_reject()->starts_with(c.reject)) << *n.last_reject();
        }
    }
}

TEST_F(HooksOverHttp, TheSameSignedCallTwiceInsideTheToleranceIsTakenTwice) {
    const std::string body = R"({"order":7})";
    const std::string ts = core::format_rfc3339_seconds(core::Instant::now());
    // The request id is part of the signed text but is not remembered between calls, so an
    // identical repeat passes again and the flow gets the record a second time.
    const std::string text = "Client-Id:BRN-1\nRequest-Id:r-9\nRequest-Timestamp:" + ts +
                             "\nRequest-Target:/api/hooks/doku\nDigest:" + openssl_sha256_base64(body);
    const Headers headers = {{"Client-Id", "BRN-1"},
                             {"Request-Id", "r-9"},
                             {"Request-Timestamp", ts},
                             {"Signature", "HMACSHA256=" + openssl_hmac_base64(kSecret, text)}};
    EXPECT_EQ(post("/api/hooks/doku", body, headers).result_int(), 200u);
    EXPECT_EQ(post("/api/hooks/doku", body, headers).result_int(), 200u);
    EXPECT_EQ(counters("doku").accepted.load(), 2u);
    EXPECT_EQ(seen_->size(), 2u);
}

TEST_F(HooksOverHttp, TheRecordCarriesTheReceiversHookMember) {
    // The body brings a `_hook` of its own. It has to be replaced by the receiver's, or a sender
    // could choose what the flow reads there, while "qty" comes through untouched.
    const auto r = signed_call("orders", R"({"qty":3,"_hook":"mine"})", {{"X-Event", "paid"}});
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    ASSERT_EQ(seen_->size(), 1u);
    const auto& record = seen_->front();
    EXPECT_EQ(record["qty"], 3);
    EXPECT_EQ(record["_hook"]["name"], "orders");
    // The header was sent as "X-Event" but appears under the hook's own spelling, "x-event".
    EXPECT_EQ(record["_hook"]["headers"], (nlohmann::json{{"x-event", "paid"}}));
    EXPECT_TRUE(record["_hook"]["received_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(HooksOverHttp, UnknownNamesAndBodiesThatAreNoObject) {
    // Refused at the header stage: without a hook there is no secret to check the signature with.
    auto r = signed_call("nobody", "{}");
    EXPECT_EQ(r.result_int(), 404u);
    EXPECT_EQ(parse(r.body()), error_body("unknown webhook"));

    // Valid JSON and rightly signed, so what is refused is that it is an array.
    r = signed_call("orders", "[1,2]");
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(parse(r.body()), error_body("body must be a JSON object"));
    EXPECT_EQ(counters("orders").bad_body.load(), 1u);
    EXPECT_TRUE(counters("orders").last_reject()->starts_with("signed body is not a JSON object ("));
    EXPECT_TRUE(seen_->empty());
}

TEST_F(HooksOverHttp, OnDoneAnswersTheVerdictWithoutRetryAfter) {
    struct Case {
        std::string hook;
        unsigned status;
        std::string result;
        nlohmann::json error;
    };
    // The verdict picks the status: done 200, failed 422, retry 503. The error is the failing
    // node's name and its message, and null when the record passed.
    const std::vector<Case> cases = {
        {"orders", 200, "done", nullptr},
        {"fails", 422, "failed", "check: amount must be positive"},
        {"retries", 503, "retry", "call: upstream busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        const auto r = signed_call(c.hook, R"({"n":1})");
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        const auto body = parse(r.body());
        EXPECT_EQ(body["ok"], c.status == 200);
        EXPECT_EQ(body["result"], c.result);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_TRUE(body["invocation_id"].is_number_unsigned());
        // Even the 503 of a retry carries no such header, because the record was taken. A full
        // sink's 503 does carry one.
        EXPECT_EQ(retry_after(r), "<none>");
        // A failed record counts as accepted too. The three hooks are called once each, so the
        // number is exactly 1.
        EXPECT_EQ(counters(c.hook).accepted.load(), 1u);
    }
}

// A sender that gives up ends its wait, and with it its connection, not the
// record, which runs on.
TEST_F(HooksOverHttp, ACallerThatLeavesEndsItsWaitAndTheRecordRunsOn) {
    ASSERT_NO_FATAL_FAILURE(call_and_leave("held", R"({"n":1})", *gate_));
    // The connection closing shows that the server noticed the caller leave and ended the wait;
    // the gate is still shut, so no verdict can have done it.
    EXPECT_TRUE(core::test_support::wait_until([&] { return server_->open_connections() == 0; }, 30s))
        << server_->open_connections() << " connection(s) still open";
    EXPECT_FALSE(gate_->passed);
    // Checked after the connection is gone, since an on_done call is counted when its wait ends,
    // not when it is submitted.
    EXPECT_EQ(counters("held").accepted.load(), 1u);
    gate_->release();
    // The record passes the gate though its sender is long gone: leaving ends the wait, not the
    // work.
    EXPECT_TRUE(core::test_support::wait_until([&] { return gate_->passed.load(); }, 30s));
}

TEST_F(HooksOverHttp, AFullSinkRefusesWithRetryAfterAndSubmitsNothing) {
    // 20000 ms of retry time must come out as "20", since the header is in seconds.
    gauges_->push_retry_ms = 20000;
    const auto r = signed_call("full", R"({"n":1})");
    EXPECT_EQ(r.result_int(), 503u) << r.body();
    EXPECT_EQ(retry_after(r), "20");
    EXPECT_EQ(parse(r.body())["sink"], "push");
    EXPECT_EQ(counters("full").backpressured.load(), 1u);
    // A refused call is not counted as accepted, and the empty `seen_` shows that no frame reached
    // the flow.
    EXPECT_EQ(counters("full").accepted.load(), 0u);
    EXPECT_TRUE(seen_->empty());
}

TEST_F(HooksOverHttp, AHookNoRouteServesIsUnrouted) {
    // The hook exists and the call is good; it fails at submission because no pipeline has this
    // key. The 404 differs from an unknown hook's by its text and by the counter that moves.
    const auto r = signed_call("lonely", R"({"n":1})");
    EXPECT_EQ(r.result_int(), 404u);
    EXPECT_EQ(parse(r.body()), error_body("no flow source serves 'webhook:lonely' right now"));
    EXPECT_EQ(counters("lonely").unrouted.load(), 1u);
    EXPECT_EQ(counters("lonely").accepted.load(), 0u);
}

TEST_F(HooksOverHttp, OnReceiptAnswersAtOnceAndParksWhatTheFlowCouldNotHandle) {
    // The pipeline ends in a retry, but the sender is told 200 at once, so the failure can surface
    // only in the dead-letter queue.
    const auto r = signed_call("late", R"({"n":5})");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    const auto body = parse(r.body());
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["result"], "accepted");
    EXPECT_TRUE(body["invocation_id"].is_number_unsigned());
    EXPECT_EQ(counters("late").accepted.load(), 1u);

    pipeline::store::DeadLetterQuery query;
    // Letters of the watch carry this node name, which keeps them apart from letters written
    // elsewhere.
    query.node = "(receipt)";
    std::vector<pipeline::store::DeadLetter> parked;
    // The watch writes its letter some time after the answer, so the queue is polled, for 200
    // rounds of 20 ms or about 4 seconds at most.
    for (int i = 0; i < 200 && parked.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        parked = letters().list(query, false).value();
    }
    ASSERT_EQ(parked.size(), 1u);
    const auto letter = letters().get_locked(parked[0].id).value();
    EXPECT_EQ(letter.source, "webhook");
    EXPECT_EQ(letter.machine_id, "late");
    EXPECT_EQ(letter.pipeline, "webhook:late");
    // "200" is the status the sender was given, and the rest is the node and its error as the flow
    // reported them.
    EXPECT_EQ(letter.error, "accepted (200) but not handled: call: upstream busy");
    ASSERT_TRUE(letter.value);
    EXPECT_EQ((*letter.value)["n"], 5);
    // The letter keeps the record as the flow got it, with the receiver's `_hook` member, since
    // the copy was taken after that was added.
    EXPECT_EQ((*letter.value)["_hook"]["name"], "late");
}

// An "on_done" call whose wait ends first is answered 202 "pending", and
// its sender will not send again: a record that then ends in a retry is
// parked as after an "on_receipt" answer; one that passes leaves nothing.
TEST_F(HooksOverHttp, OnDonePendingParksWhatTheFlowLaterCouldNotHandle) {
    // The two hooks are alike up to the gate and differ in what follows it, so the number of
    // letters depends on the late verdict alone.
    const struct {
        std::string hook;
        std::shared_ptr<pipeline::executor::testing::Gate> gate;
        std::size_t letters;
    } cases[] = {{"slowretry", slow_retry_gate_, 1}, {"slowpass", slow_pass_gate_, 0}};
    pipeline::store::DeadLetterQuery query;
    query.node = "(receipt)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        const auto r = signed_call(c.hook, R"({"n":7})");
        ASSERT_EQ(r.result_int(), 202u) << r.body();
        EXPECT_EQ(parse(r.body())["result"], "pending");
        // Opened after the 202 came in; earlier, the record might settle within the 50 ms and get
        // its ordinary verdict as the answer.
        c.gate->release();
        std::vector<pipeline::store::DeadLetter> parked;
        // The letter is written once the record settled, the passed record seen as it passes.
        ASSERT_TRUE(core::test_support::wait_until(
            [&] {
                parked = letters().list(query, false).value();
                return c.letters > 0 ? !parked.empty() : !seen_->empty();
            },
            30s));
        ASSERT_EQ(parked.size(), c.letters);
        if (c.letters == 0) continue;
        const auto letter = letters().get_locked(parked[0].id).value();
        EXPECT_EQ(letter.machine_id, c.hook);
        // Differs from the letter of an on_receipt hook in the 202, the answer this sender was
        // given.
        EXPECT_EQ(letter.error, "accepted (202) but not handled: call: upstream busy");
        ASSERT_TRUE(letter.value);
        EXPECT_EQ((*letter.value)["n"], 7);
        // Clears the queue so that the next case, which expects no letters, does not find this
        // one. The lock ends with the loop body, before the next round reads the store.
        auto db = traces_->connection().lock_ignoring_poison();
        ASSERT_TRUE(db.exec("DELETE FROM pipeline_dead_letters"));
    }
}

// A sender that went away before its answer was told nothing and sends
// again: its first copy ending in a retry leaves no letter behind it.
TEST_F(HooksOverHttp, ACallerWhoLeftBeforeItsAnswerLeavesNoLetter) {
    // Installed before the call, so the line written when the record settles cannot be missed.
    core::test_support::LogCapture failures("kelm_loom::pipeline::executor");
    ASSERT_NO_FATAL_FAILURE(call_and_leave("slowwait", R"({"n":8})", *slow_wait_gate_));
    // The server must have dropped the call before the gate opens, or the record could settle
    // while its wait is still running and the test would not cover a caller that left.
    ASSERT_TRUE(core::test_support::wait_until([&] { return server_->open_connections() == 0; }, 30s));
    slow_wait_gate_->release();
    // The record settles (its retry logged); a watch, had one been started,
    // would park it at once then.
    ASSERT_TRUE(core::test_support::wait_until(
        [&] {
            for (const auto& line : failures.lines())
                if (line.find("upstream busy") != std::string::npos) return true;
            return false;
        },
        30s));
    // A letter that must not appear gives nothing to wait for, so a wrongly started watch gets
    // this time to write one before the count.
    std::this_thread::sleep_for(300ms);
    pipeline::store::DeadLetterQuery query;
    query.node = "(receipt)";
    EXPECT_EQ(letters().count(query).value(), 0);
}

// The watch says "parked" only for a letter the queue took; a letter the
// full queue refuses leaves an error line and the queue-full alert, since
// the caller was answered 200 and nobody redelivers the record.
TEST_F(HooksOverHttp, OnReceiptSaysParkedOnlyWhenTheQueueTookTheLetter) {
    // Runs the same watch against an empty and a full queue. `open_before` is the number of open
    // letters placed first, and `receipt_letters` what the watch may add.
    struct Case {
        std::string name;
        int open_before;
        std::string line;
        std::int64_t receipt_letters;
        bool alerted;
    };
    const std::string unhandled = "webhook 'late': accepted record not handled (call: upstream busy); ";
    const std::string refused = "dead-letter queue is full: 10000 open letters; the new letter was refused";
    const std::vector<Case> cases = {
        {"room in the queue", 0, "warning: " + unhandled + "parked in the dead-letter queue", 1, false},
        {"10,000 open letters", 10000,
         "error: " + unhandled + "the dead-letter queue refused it (" + refused + "): the record is lost", 0, true},
    };
    pipeline::store::DeadLetterQuery receipts;
    receipts.node = "(receipt)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope gives the connection's lock back before the watch starts, which has
            // to write through the same trace store.
            auto db = traces_->connection().lock_ignoring_poison();
            ASSERT_TRUE(db.exec("DELETE FROM pipeline_dead_letters"));
            if (c.open_before > 0) {
                // Counts from 1 to `open_before` in a recursive query and inserts a letter per
                // number, so 10,000 rows take one statement. They name no node, so the "(receipt)"
                // count below leaves them out.
                ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                    std::to_string(c.open_before) +
                                    ") INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, "
                                    "value_json, status) SELECT 't', 's', 'filled', 't', 'e', '{}', 'open' FROM n"));
            }
        }
        auto alerts = std::make_shared<AlertsKept>();
        // The sink is global to the process and has to be taken out again below.
        core::install_alert_sink(alerts);
        core::test_support::LogCapture log("kelm_loom::api::hooks");
        auto [ack, receiver] = core::Ack::create();
        pipeline::executor::AckWait verdict(ack, std::move(receiver));
        // The error is set before the ack settles, so it is there when the watch wakes and reads
        // the outcome.
        ack.set_error("call: upstream busy");
        ack.settle(core::AckOutcome::Retry);
        // Calls the watch directly, without HTTP. The ack has settled already, so the wait ends at
        // once; with no status given the letter says 200.
        auto watch =
            runtime_->start(routes::run_receipt_watch("late", nlohmann::json{{"n", 5}}, std::move(verdict), traces_));
        const bool ended = watch.wait_for(10s) == std::future_status::ready;
        // Removed before the ASSERT, which would otherwise leave the function on a failure with
        // the sink still installed for later tests.
        core::install_alert_sink(nullptr);
        ASSERT_TRUE(ended);

        // Exactly one line: a refused letter must not also be reported as parked.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(letters().count(receipts).value(), c.receipt_letters);
        // With 10,000 open letters the total stays 10,000, so the refusal pushed no older letter
        // out.
        EXPECT_EQ(letters().count(pipeline::store::DeadLetterQuery{}).value(), c.open_before + c.receipt_letters);
        std::lock_guard lock(alerts->mu);
        ASSERT_EQ(alerts->alerts.size(), c.alerted ? 1u : 0u);
        if (c.alerted) {
            const auto& alert = alerts->alerts[0];
            EXPECT_EQ(alert.kind, "dead_letter_queue_full");
            EXPECT_EQ(alert.severity, "critical");
            EXPECT_EQ(alert.error.value_or("<none>"), refused);
            EXPECT_NE(alert.message.find("webhook 'late'"), std::string::npos) << alert.message;
        }
    }
}

TEST_F(HooksOverHttp, CallerAddressFromThePeerOrATrustedProxysHeader) {
    struct Case {
        std::string name;
        std::string hook;
        Headers headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"no allow_ips: any caller, header or not", "orders", {{"X-Forwarded-For", "192.0.2.1"}}, 200},
        {"peer outside allow_ips", "gated", {}, 403},
        {"peer outside allow_ips, header ignored", "gated", {{"X-Forwarded-For", "10.1.2.3"}}, 403},
        {"last item counts", "proxied", {{"X-Forwarded-For", "192.0.2.1, 10.1.2.3"}}, 200},
        {"first item does not", "proxied", {{"X-Forwarded-For", "10.1.2.3, 192.0.2.1"}}, 403},
        {"header missing: no fallback to the peer", "proxied", {}, 403},
        {"header unreadable", "proxied", {{"X-Forwarded-For", "10.1.2.3:80"}}, 403},
        {"mapped address in the header", "proxied", {{"X-Forwarded-For", "::ffff:10.9.9.9"}}, 200},
        // A proxy that adds its own line after the caller's forged one.
        {"two lines form one list: the proxy's last line counts",
         "proxied",
         {{"X-Forwarded-For", "10.1.2.3"}, {"X-Forwarded-For", "192.0.2.1"}},
         403},
        {"two lines, the allowed address on the last",
         "proxied",
         {{"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-For", "10.1.2.3"}},
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& n = counters(c.hook);
        // "gated" and "proxied" are called several times, so the counter is compared with its
        // value before the call.
        const auto denied = n.ip_denied.load();
        // Rightly signed in each case, so a 403 can come from the address alone.
        const auto r = signed_call(c.hook, R"({"n":1})", c.headers);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        if (c.status == 403) {
            EXPECT_EQ(parse(r.body()), error_body("source address not allowed"));
            EXPECT_EQ(n.ip_denied.load(), denied + 1);
            EXPECT_TRUE(n.last_reject()->starts_with("source address not in allow_ips (")) << *n.last_reject();
            EXPECT_EQ(n.bad_signature.load(), 0u);
        }
    }
}

// The loopback peer is no proxy here: its forwarding header is forged.
class HooksBehindAnotherProxy : public HooksOverHttp {
protected:
    // Another address than the client's, so the loopback peer's header is no longer believed.
    std::vector<std::string> trusted() const override { return {"192.0.2.9"}; }
};

TEST_F(HooksBehindAnotherProxy, AForwardingHeaderFromAnUntrustedPeerIsRefused) {
    const auto r = signed_call("proxied", R"({"n":1})", {{"X-Forwarded-For", "10.1.2.3"}});
    EXPECT_EQ(r.result_int(), 403u);
    EXPECT_EQ(parse(r.body()), error_body("source address not allowed"));
    EXPECT_EQ(counters("proxied").ip_denied.load(), 1u);
    EXPECT_TRUE(seen_->empty());
}

TEST_F(HooksOverHttp, BodiesOverTheHooksLimit) {
    const std::string fits = R"({"n":1234567890})";  // 16 bytes, the limit
    ASSERT_EQ(fits.size(), 16u);
    // A body of exactly the limit is taken; the limit is the largest size allowed, not the first
    // refused.
    EXPECT_EQ(signed_call("small", fits).result_int(), 200u);

    // Announced too large: refused before a byte of the body is sent.
    const std::string head =
        "POST /api/hooks/small HTTP/1.1\r\nHost: " + host_ + "\r\nX-Signature: sha256=00\r\nContent-Length: 17\r\n\r\n";
    // No body byte follows. A server that waited for the body first would answer 408 after 15
    // seconds and not this 413.
    auto r = raw(head);
    EXPECT_EQ(r.result_int(), 413u);
    EXPECT_EQ(parse(r.body()), error_body("body too large"));
    EXPECT_EQ(counters("small").too_large.load(), 1u);
    EXPECT_EQ(counters("small").last_reject(), "body larger than 16 bytes");

    // No length announced: the read stops at the limit.
    const std::string chunked = "POST /api/hooks/small HTTP/1.1\r\nHost: " + host_ +
                                "\r\nX-Signature: sha256=00\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "20\r\n{\"n\":\"012345678901234567890123\"}\r\n0\r\n\r\n";
    // The chunk size is hexadecimal: 20 stands for 32 bytes, twice the limit. The call passes the
    // header stage because it declares no length, and the route's own handler for large bodies
    // counts it.
    r = raw(chunked);
    EXPECT_EQ(r.result_int(), 413u);
    EXPECT_EQ(parse(r.body()), error_body("body too large"));
    EXPECT_EQ(counters("small").too_large.load(), 2u);
    // The signature "00" is wrong in both calls, yet neither was judged: the size stops them
    // first.
    EXPECT_EQ(counters("small").bad_signature.load(), 0u);
    // The body that fitted, the announced one and the chunked one.
    EXPECT_EQ(counters("small").received.load(), 3u);
}

TEST_F(HooksOverHttp, ABodyNotCompleteInFifteenSecondsGets408AndMovesNoCounter) {
    // Declares 12 bytes and sends 8, so the server keeps waiting for the rest.
    const std::string head = "POST /api/hooks/orders HTTP/1.1\r\nHost: " + host_ +
                             "\r\nX-Signature: sha256=00\r\nContent-Length: 12\r\n\r\n{\"order\"";
    const auto started = std::chrono::steady_clock::now();
    // The last four bytes never come.
    const auto r = raw(head);
    // The clock starts before the connection is made, so the measured time cannot be shorter than
    // the server's own deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(r.result_int(), 408u);
    EXPECT_EQ(parse(r.body()), error_body("request body not received in time"));
    auto& n = counters("orders");
    // `received` is left out of the sum because the header stage counted the call before the body
    // was awaited.
    EXPECT_EQ(n.accepted.load() + n.bad_signature.load() + n.too_large.load() + n.bad_body.load(), 0u);
    EXPECT_FALSE(n.last_reject());
    EXPECT_TRUE(seen_->empty());
}

TEST_F(HooksOverHttp, ABodyThatCannotBeReadGets400AndMovesNoCounter) {
    // Ends in the middle of the header; each case adds its framing line, the blank line and a body
    // that breaks off.
    const std::string head = "POST /api/hooks/orders HTTP/1.1\r\nHost: " + host_ +
                             "\r\nX-Signature: sha256=00\r\nX-Request-Id: hook-read-1\r\n";
    struct Case {
        std::string name;
        std::string rest;
        bool half_close;
    };
    // The first case fails on framing with the connection still open. In the second the client
    // shuts its sending side but can still read, which is how it gets its answer.
    const std::vector<Case> cases = {
        {"chunk size that is no number", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false},
        {"caller stops sending mid-body", "Content-Length: 12\r\n\r\n{\"order\"", true},
    };
    auto& n = counters("orders");
    std::uint64_t received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = raw(head + c.rest, c.half_close);
        EXPECT_EQ(r.result_int(), 400u);
        EXPECT_EQ(parse(r.body()), error_body("could not read the request body"));
        // The caller's request id comes back on this early answer too, so a failed read can be
        // matched to its call.
        EXPECT_EQ(std::string(r["x-request-id"]), "hook-read-1");
        // After a body that broke off, the server cannot tell where a next request would begin, so
        // the connection has to close.
        EXPECT_FALSE(r.keep_alive());
        // Admission counts the call before the read fails, so this counter does move, by one per
        // case.
        EXPECT_EQ(n.received.load(), ++received);
    }
    EXPECT_EQ(n.accepted.load() + n.bad_signature.load() + n.too_large.load() + n.bad_body.load(), 0u);
    EXPECT_FALSE(n.last_reject());
    EXPECT_TRUE(seen_->empty());

    // A caller that resets the connection mid-body gets no answer; the
    // failed write harms nothing and the next call is served.
    {
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        asio::write(s, asio::buffer(head + "Content-Length: 12\r\n\r\n{\"ord"));
        // Lingering for zero seconds makes close() send a reset instead of an orderly end, so the
        // server's read fails at once.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    }
    // Gives the server time to meet the reset before the next call checks that it still answers.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(signed_call("orders", R"({"order":42})").result_int(), 200u);
}

// Covers address forms a loopback client cannot produce, by calling the check directly with
// made-up peers.
TEST(HookCaller, AddressRules) {
    struct Case {
        std::string name;
        std::vector<std::string> allow;
        std::optional<std::string> header_name;
        std::string peer;
        std::optional<std::string> header;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"mapped peer matches an IPv4 entry", {"10.0.0.0/8"}, std::nullopt, "::ffff:10.1.2.3", std::nullopt, true},
        {"0.0.0.0/0 admits IPv4", {"0.0.0.0/0"}, std::nullopt, "203.0.113.5", std::nullopt, true},
        {"0.0.0.0/0 admits mapped", {"0.0.0.0/0"}, std::nullopt, "::ffff:203.0.113.5", std::nullopt, true},
        {"0.0.0.0/0 admits no other IPv6", {"0.0.0.0/0"}, std::nullopt, "2001:db8::1", std::nullopt, false},
        {"IPv6 entry", {"2001:db8::/32"}, std::nullopt, "2001:db8::1", std::nullopt, true},
        {"no peer", {"0.0.0.0/0"}, std::nullopt, "", std::nullopt, false},
        {"header with a tab-separated item", {"10.0.0.0/8"}, "X-Real-IP", "127.0.0.1", "1.2.3.4,\t10.0.0.1", true},
        {"non-ASCII header", {"10.0.0.0/8"}, "X-Real-IP", "127.0.0.1", "10.0.0.1\xc2\xa0", false},
    };
    // Matters just to the cases that name a header; the others judge the peer without looking at
    // this list.
    const auto proxies = core::IpBlockList::parse({"127.0.0.1"}, "auth.trusted_proxies").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hook = hmac_hook("h", c.allow, c.header_name);
        http::Request request;
        request.peer_address = c.peer;
        // A case with a header value must also give its name, which is dereferenced here.
        if (c.header) request.headers.push_back({*c.header_name, *c.header});
        EXPECT_EQ(hook_caller_allowed(hook, request, proxies), c.allowed);
    }
}

TEST(HookCaller, DeclaredLength) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> length;
    };
    // 18446744073709551616 is 2^64, one more than 64 bits hold. It reads as no length, not as a
    // wrapped 0, which would have passed as a tiny body.
    const std::vector<Case> cases = {{"1048576", 1048576},  {"+17", 17},
                                     {"abc", std::nullopt}, {"", std::nullopt},
                                     {"-1", std::nullopt},  {"18446744073709551616", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        http::Request request;
        request.headers.push_back({"Content-Length", c.value});
        EXPECT_EQ(declared_body_length(request), c.length);
    }
}

}  // namespace
}  // namespace kelm::api::testing
