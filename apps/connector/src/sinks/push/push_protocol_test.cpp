#include "sinks/push/push_protocol.hpp"

#include <gtest/gtest.h>

#include "privacy/masking.hpp"
#include "privacy/privacy_settings.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::sinks::push {
namespace {

using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

PushSettings settings() {
    PushSettings s;
    s.name = "cell-4";
    s.push_endpoint = "https://cloud.example/ingest";
    s.hmac_secret = "s3cret";
    return s;
}

const net::HttpRequest& request_of(const std::variant<net::HttpRequest, PushOutcome>& built) {
    return std::get<net::HttpRequest>(built);
}

std::optional<std::string> header(const net::HttpRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::string> header_names(const net::HttpRequest& r) {
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    return names;
}

TEST(PushSignature, SignsTheBodyAndTheTimestampedBody) {
    EXPECT_EQ(push_signature("abc", "s3cret"),
              "sha256=4f2f30aaf4a57bd60ab473c8e9c2cdfefc186723d4727ed6f31f04353c91389a");
    const auto r = request_of(build_push_request({1, "abc", PushRowKind::single, 0}, settings(), 1700000000));
    EXPECT_EQ(header(r, "X-Signature"), "sha256=4f2f30aaf4a57bd60ab473c8e9c2cdfefc186723d4727ed6f31f04353c91389a");
    EXPECT_EQ(header(r, "X-Kelm-Timestamp"), "1700000000");
    EXPECT_EQ(header(r, "X-Kelm-Signature"), "sha256=4ead4dc80e4fecd18054de5a2b235ba95e8254318d812501ecd022a93e8c1a01");
    EXPECT_EQ(r.body, "abc");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://cloud.example/ingest");
}

TEST(PushRequest, HeadersInOrderWithUnsendableExtrasLeftOut) {
    PushSettings s = settings();
    s.hmac_key_id = "k1";
    s.push_headers = {{"X-Tenant", "acme"},       {"A-Tab", "a\tb"},  {"Bad Name", "x"},
                      {"X-Broken", "line\nfeed"}, {"X-Del", "a\x7f"}, {"X-Nul", std::string("a\0b", 3)},
                      {"X-High", "caf\xc3\xa9"}};
    const auto r = request_of(build_push_request({1, "{}", PushRowKind::single, 0}, s, 5));
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "A-Tab", "X-High", "X-Tenant", "X-Signature",
                                                         "X-Kelm-Timestamp", "X-Kelm-Signature", "X-Kelm-Key-Id"}));
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "X-Kelm-Key-Id"), "k1");

    s.hmac_key_id = "";
    EXPECT_EQ(header(request_of(build_push_request({1, "{}", PushRowKind::single, 0}, s, 5)), "X-Kelm-Key-Id"),
              std::nullopt);
}

TEST(PushRequest, TargetUrlByKind) {
    const struct {
        PushRowKind kind;
        std::optional<std::string> batch_endpoint;
        const char* url;
    } cases[] = {
        {PushRowKind::single, "https://cloud.example/batch", "https://cloud.example/ingest"},
        {PushRowKind::hmac_batch, "https://cloud.example/batch", "https://cloud.example/batch"},
        {PushRowKind::hmac_batch, "", "https://cloud.example/ingest"},
        {PushRowKind::hmac_batch, std::nullopt, "https://cloud.example/ingest"},
        {PushRowKind::kelmdesk_batch, "https://desk.example/api/rpc/telemetry/batch",
         "https://desk.example/api/rpc/telemetry/batch"},
    };
    for (const auto& c : cases) {
        PushSettings s = settings();
        s.batch = BatchPushConfig{.enabled = true, .endpoint = c.batch_endpoint, .api_token = "tok"};
        EXPECT_EQ(request_of(build_push_request({1, "{}", c.kind, 0}, s, 5)).url, c.url);
    }
}

TEST(PushRequest, BatchIdFromTheEnvelope) {
    // A record nested past what outside JSON may be (one from XML).
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const struct {
        PushRowKind kind;
        std::string payload;
        std::optional<std::string> batch_id;
    } cases[] = {
        {PushRowKind::hmac_batch, R"({"connector":"line-7","sequence":12,"records":[)" + deep + "]}", "line-7:12"},
        {PushRowKind::hmac_batch, R"({"connector":"line-7","records":[)" + deep + "]}", std::nullopt},
        {PushRowKind::hmac_batch, R"({"connector":"line-7","sequence":12,"records":[{"a":1}]})", "line-7:12"},
        {PushRowKind::hmac_batch, R"({"records":[],"sequence":3})", ":3"},
        {PushRowKind::hmac_batch, R"({"connector":5,"sequence":3})", ":3"},
        {PushRowKind::kelmdesk_batch, R"({"connector":"other","metadata":{},"readings":[],"sequence":9})", "cell-4:9"},
        {PushRowKind::hmac_batch, R"({"connector":"x","sequence":-1})", std::nullopt},
        {PushRowKind::hmac_batch, R"({"connector":"x","sequence":1.5})", std::nullopt},
        {PushRowKind::hmac_batch, R"({"connector":"x","sequence":"7"})", std::nullopt},
        {PushRowKind::hmac_batch, R"({"connector":"x"})", std::nullopt},
        {PushRowKind::hmac_batch, R"({"connector":"x","sequence":7} trailing)", std::nullopt},
        {PushRowKind::hmac_batch, R"([1,2])", std::nullopt},
        {PushRowKind::hmac_batch, "not json", std::nullopt},
        {PushRowKind::single, R"({"connector":"x","sequence":7})", std::nullopt},
    };
    PushSettings s = settings();
    s.batch = BatchPushConfig{.enabled = true, .api_token = "tok"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto r = request_of(build_push_request({1, c.payload, c.kind, 0}, s, 5));
        EXPECT_EQ(header(r, "X-Batch-Id"), c.batch_id);
        EXPECT_EQ(r.body, c.payload);
    }
}

TEST(PushRequest, KelmdeskEnvelopesCarryTheTokenInsteadOfSignatures) {
    PushSettings s = settings();
    s.batch = BatchPushConfig{.enabled = true, .format = "kelmdesk", .api_token = "t0k"};
    const auto r = request_of(build_push_request({1, R"({"sequence":2})", PushRowKind::kelmdesk_batch, 0}, s, 5));
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "Authorization", "X-Batch-Id"}));
    EXPECT_EQ(header(r, "Authorization"), "Bearer t0k");

    for (const std::optional<BatchPushConfig>& batch :
         {std::optional<BatchPushConfig>(), std::optional(BatchPushConfig{.enabled = true}),
          std::optional(BatchPushConfig{.enabled = true, .api_token = ""})}) {
        s.batch = batch;
        const auto built = build_push_request({1, "{}", PushRowKind::kelmdesk_batch, 0}, s, 5);
        ASSERT_TRUE(std::holds_alternative<PushOutcome>(built));
        const auto& outcome = std::get<PushOutcome>(built);
        EXPECT_EQ(outcome.kind, PushOutcome::Kind::retry);
        EXPECT_EQ(outcome.reason, "connector.batch.api_token is not set (kelmdesk batch queued)");
        EXPECT_EQ(outcome.delay, milliseconds(60'000));
    }
}

TEST(RetryAfter, WholeSecondsCappedAt300) {
    const struct {
        Headers headers;
        std::optional<std::int64_t> secs;
    } cases[] = {
        {{{"Retry-After", "5"}}, 5},
        {{{"retry-after", " \t7 "}}, 7},
        {{{"Retry-After", "+12"}}, 12},
        {{{"Retry-After", "0"}}, 0},
        {{{"Retry-After", "1000"}}, 300},
        {{{"Retry-After", "18446744073709551615"}}, 300},
        {{{"Retry-After", "18446744073709551616"}}, std::nullopt},
        {{{"Retry-After", "+"}}, std::nullopt},
        {{{"Retry-After", "-"}}, std::nullopt},
        {{{"Retry-After", "-5"}}, std::nullopt},
        {{{"Retry-After", ""}}, std::nullopt},
        {{{"Retry-After", "5s"}}, std::nullopt},
        {{{"Retry-After", "1 2"}}, std::nullopt},
        {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
        {{{"Retry-After", "5\x01"}}, std::nullopt},
        {{{"Retry-After", "caf\xc3\xa9"}}, std::nullopt},
        {{{"X-Other", "5"}}, std::nullopt},
        {{{"Retry-After", "x"}, {"Retry-After", "9"}}, std::nullopt},
        {{{"Retry-After", "4"}, {"Retry-After", "9"}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front().second);
        const auto got = parse_retry_after(c.headers);
        if (c.secs)
            EXPECT_EQ(got, std::chrono::seconds(*c.secs));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

TEST(AnswerClasses, EveryStatusRange) {
    using K = PushOutcome::Kind;
    const struct {
        int status;
        Headers headers;
        K kind;
        const char* reason;
        std::optional<milliseconds> delay;
    } cases[] = {
        {200, {}, K::delivered, "", std::nullopt},
        {204, {}, K::delivered, "", std::nullopt},
        {299, {}, K::delivered, "", std::nullopt},
        {409, {}, K::already_known, "", std::nullopt},
        {401,
         {{"Retry-After", "9"}},
         K::retry,
         "HTTP 401: credentials rejected \u2014 check hmac_secret / batch.api_token",
         std::nullopt},
        {403, {}, K::retry, "HTTP 403: credentials rejected \u2014 check hmac_secret / batch.api_token", std::nullopt},
        {408, {}, K::retry, "HTTP 408", std::nullopt},
        {500, {}, K::retry, "HTTP 500", std::nullopt},
        {500, {{"Retry-After", "1000"}}, K::retry, "HTTP 500", milliseconds(300'000)},
        {599, {{"Retry-After", "5"}}, K::retry, "HTTP 599", milliseconds(5000)},
        {429, {}, K::retry, "HTTP 429 (throttled)", milliseconds(786)},
        {503, {{"Retry-After", "later"}}, K::retry, "HTTP 503 (throttled)", milliseconds(786)},
        {503, {{"Retry-After", "2"}}, K::retry, "HTTP 503 (throttled)", milliseconds(2000)},
        {400, {}, K::rejected, "rejected by endpoint (HTTP 400): ignored", std::nullopt},
        {404, {{"Retry-After", "5"}}, K::rejected, "rejected by endpoint (HTTP 404): ignored", std::nullopt},
        {499, {}, K::rejected, "rejected by endpoint (HTTP 499): ignored", std::nullopt},
        {101, {}, K::retry, "unexpected HTTP 101", std::nullopt},
        {302, {{"Retry-After", "5"}}, K::retry, "unexpected HTTP 302", std::nullopt},
        {600, {}, K::retry, "unexpected HTTP 600", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        net::HttpOutcome answer;
        answer.response = net::HttpResponse{c.status, "ignored", c.headers};
        const PushOutcome got = classify_answer(answer);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.delay, c.delay);
        EXPECT_EQ(got.status, c.kind == K::rejected ? c.status : 0);
    }

    net::HttpOutcome lost;
    lost.failure = net::TransportFailure::timed_out;
    lost.detail = "Timeout was reached";
    const PushOutcome got = classify_answer(lost);
    EXPECT_EQ(got.kind, K::retry);
    EXPECT_EQ(got.reason, "transport error: Timeout was reached");
    EXPECT_EQ(got.delay, std::nullopt);
}

// The endpoint's own words stay with the dead letter, short and masked as
// any failure text: the secrets, and the personal values it may quote from
// the record.
TEST(AnswerClasses, ARejectionKeepsTheReplyBodyBoundedAndMasked) {
    secrets::register_secret_value("tok-987654321");
    auto rules = privacy::build_privacy_rules(privacy::PrivacyConfig{{"regex:[a-z.]+@plant\\.example"}});
    ASSERT_TRUE(rules) << rules.error().message;
    privacy::set_privacy_rules(std::move(*rules));
    const struct {
        std::string body;
        std::string reason;
    } cases[] = {
        {"", "rejected by endpoint (HTTP 422)"},
        {" \n ", "rejected by endpoint (HTTP 422)"},
        {"  {\"error\":\"unknown machine\"}\n", "rejected by endpoint (HTTP 422): {\"error\":\"unknown machine\"}"},
        {"bad token tok-987654321", "rejected by endpoint (HTTP 422): bad token ***"},
        {R"({"error":"unknown operator","operator":"jane.doe@plant.example"})",
         R"(rejected by endpoint (HTTP 422): {"error":"unknown operator","operator":"***"})"},
        {std::string(400, 'x'), "rejected by endpoint (HTTP 422): " + std::string(300, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        net::HttpOutcome answer;
        answer.response = net::HttpResponse{422, c.body, {}};
        const PushOutcome got = classify_answer(answer);
        EXPECT_EQ(got.kind, PushOutcome::Kind::rejected);
        EXPECT_EQ(got.reason, c.reason) << c.body;
    }
    privacy::set_privacy_rules({});
    secrets::unregister_secret_value("tok-987654321");
}

TEST(Backoff, DoublesToAMinuteWithAFixedJitter) {
    // Exact values of the jitter, so that a changed constant shows.
    EXPECT_EQ(backoff_delay(1, 0), milliseconds(1064));
    EXPECT_EQ(backoff_delay(2, 0), milliseconds(878));
    EXPECT_EQ(backoff_delay(7, 3), milliseconds(7728));
    EXPECT_EQ(backoff_delay(42, 6), milliseconds(63000));
    EXPECT_EQ(backoff_delay(42, 20), milliseconds(51240));
    EXPECT_EQ(backoff_delay(-5, 1), milliseconds(1726));

    for (std::int64_t id = 1; id <= 200; ++id) {
        for (std::uint32_t f : {0u, 1u, 2u, 5u, 6u, 7u, 1000u, 4294967295u}) {
            const std::int64_t base = std::min<std::int64_t>(1000ll << std::min<std::uint32_t>(f, 6), 60'000);
            const auto d = backoff_delay(id, f).count();
            EXPECT_GE(d, base * 750 / 1000) << id << " " << f;
            EXPECT_LE(d, base * 1249 / 1000) << id << " " << f;
            EXPECT_EQ(backoff_delay(id, f).count(), d);
        }
    }
}

TEST(Backoff, DelayText) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {{0, "0ms"},     {786, "786ms"},  {1000, "1s"},      {1873, "1.873s"},
                 {1500, "1.5s"}, {60'000, "60s"}, {74'940, "74.94s"}};
    for (const auto& c : cases) EXPECT_EQ(format_delay(milliseconds(c.ms)), c.text);
}

TEST(PushHttpClient, BoundedAndNotFollowingRedirects) {
    const auto options = push_http_client_options();
    EXPECT_EQ(options.connect_timeout, milliseconds(5000));
    EXPECT_EQ(options.request_timeout, milliseconds(10'000));
    EXPECT_FALSE(options.follow_redirects);
}

}  // namespace
}  // namespace kelm::sinks::push
