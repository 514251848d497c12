// The provider client against a loopback provider whose replies each case
// chooses: discovery and its checks, the caches and their ages, the forced
// key refresh limit, client authentication at the token endpoint, and the
// pending-login table.
#include "iam/oidc/oidc_client.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "iam/oidc/form_encode.hpp"
#include "iam/oidc/oidc_test_support.hpp"

namespace kelm::iam {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::RsaSigner;

// Far above zero, so that the first forced key refresh passes its gap test against
// last_forced_refresh_, which starts at 0.
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr const char* kDiscovery = "/.well-known/openid-configuration";

// One case's provider, clock and settings. Change settings before client() is called, since the
// client keeps its own copy; provider replies and the clock can still change afterwards.
struct Harness {
    FakeProvider provider;
    // Shared with the client's clock function, which keeps it alive, and atomic because discovery
    // threads read it while the test moves it.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kT0);
    iam::OidcConfig settings;

    Harness() {
        settings.issuer = provider.base();
        settings.client_id = "kelm";
    }
    // Each call builds a new client with empty caches, so a test of ageing must hold on to one.
    std::shared_ptr<OidcClient> client() {
        auto made = OidcClient::create(settings, [n = now] { return n->load(); });
        EXPECT_TRUE(made) << made.error().chain();
        return *made;
    }
    void advance(std::int64_t ms) { *now += ms; }
};

// Turns a Result into one string to compare; a success gets a text of its own, so an unexpected
// success shows up as a mismatch. Causes are left out.
std::string failure(const auto& result) {
    return result ? std::string("<success>") : result.error().message;
}

TEST(OidcDiscovery, DocumentChecks) {
    struct Case {
        const char* name;
        const char* issuer_suffix;  // appended to the configured issuer
        std::function<void(nlohmann::json&, const std::string& base)> edit;
        std::string error;  // empty: accepted; "{base}" stands for the provider's base
    };
    // In the first case the setting ends in two slashes and the document's issuer in one; both are
    // cut back to the base before they are compared. The comparison keeps letter case, so HTTP and
    // http differ.
    const std::vector<Case> cases = {
        {"trailing slashes ignored on both sides", "//", [](auto& d, auto& b) { d["issuer"] = b + "/"; }, ""},
        {"issuer in another letter case", "", [](auto& d, auto& b) { d["issuer"] = "HTTP" + b.substr(4); },
         "provider issuer 'HTTP{rest}' does not match the configured issuer '{base}'"},
        {"issuer missing counts as empty", "", [](auto& d, auto&) { d.erase("issuer"); },
         "provider issuer '' does not match the configured issuer '{base}'"},
        {"loopback http token endpoint", "", [](auto& d, auto&) { d["token_endpoint"] = "http://127.0.0.1:9/t"; }, ""},
        {"http token endpoint elsewhere", "", [](auto& d, auto&) { d["token_endpoint"] = "http://idp.example/t"; },
         "discovery token_endpoint must be https"},
        {"https endpoint elsewhere", "", [](auto& d, auto&) { d["token_endpoint"] = "https://idp.example/t"; }, ""},
        {"no jwks_uri", "", [](auto& d, auto&) { d.erase("jwks_uri"); }, "discovery document has no jwks_uri"},
        {"authorization endpoint not a string", "", [](auto& d, auto&) { d["authorization_endpoint"] = 7; },
         "discovery document has no authorization_endpoint"},
        {"the first bad endpoint is reported", "",
         [](auto& d, auto&) {
             // Both members are bad. fetch_metadata looks at authorization_endpoint first and
             // stops there, so the missing jwks_uri goes unreported.
             d.erase("jwks_uri");
             d["authorization_endpoint"] = "ftp://x";
         },
         "discovery authorization_endpoint must be https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.settings.issuer = h.provider.base() + c.issuer_suffix;
        nlohmann::json doc = h.provider.discovery(h.provider.base());
        c.edit(doc, h.provider.base());
        h.provider.set_json(kDiscovery, doc);
        auto got = h.client()->discover();
        std::string want = c.error;
        // The provider's address is known at run time, so the expected text is completed here.
        // {rest} is the base without its first four characters, matching the edit that writes HTTP
        // in their place. One replacement per key is enough, as each occurs at most once in a
        // text.
        for (auto [key, value] : {std::pair{std::string("{base}"), h.provider.base()},
                                  std::pair{std::string("{rest}"), h.provider.base().substr(4)}})
            if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
        EXPECT_EQ(failure(got), want.empty() ? "<success>" : want);
        EXPECT_EQ(h.provider.hits(kDiscovery), 1);
        if (got) {
            EXPECT_EQ((*got)->jwks_uri, doc["jwks_uri"].get<std::string>());
        }
    }
}

TEST(OidcDiscovery, TransportAndStatusFailures) {
    struct Case {
        const char* name;
        FakeProvider::Reply reply;
        std::string error;
        // Start of the first cause; empty where the cause is not checked, as with the JSON
        // parser's own words.
        std::string cause_start;
    };
    const std::vector<Case> cases = {
        {"server error", {500, "oops", "text/plain"}, "identity provider discovery failed", "HTTP status 500"},
        {"not found", {404, "{}"}, "identity provider discovery failed", "HTTP status 404 Not Found"},
        {"not JSON", {200, "<html>", "text/html"}, "identity provider discovery is not JSON", ""},
        // A redirect is never followed: its empty body is not a document.
        {"redirect", {302, ""}, "identity provider discovery is not JSON", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.provider.set(kDiscovery, c.reply);
        auto got = h.client()->discover();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
        if (!c.cause_start.empty()) {
            ASSERT_EQ(got.error().causes.size(), 1u);
            EXPECT_TRUE(got.error().causes[0].starts_with(c.cause_start)) << got.error().causes[0];
        }
    }
    Harness h;
    // Port 1 on loopback is taken to have no listener, so the request gets no answer. The reason
    // in the parentheses varies with the transport, so just the text around it is checked.
    h.settings.issuer = "http://127.0.0.1:1";
    auto got = h.client()->discover();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("cannot reach the identity provider (")) << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with(")"));
}

TEST(OidcDiscovery, CacheAgesAndStaleFallback) {
    Harness h;
    h.provider.set_json(kDiscovery, h.provider.discovery(h.provider.base()));
    auto client = h.client();
    ASSERT_TRUE(client->discover());
    h.advance(59 * 60'000);
    ASSERT_TRUE(client->discover());
    EXPECT_EQ(h.provider.hits(kDiscovery), 1) << "59 minutes old: served from the cache";
    // Brings the age to 3,600,000 ms, one past the limit.
    h.advance(60'000);
    ASSERT_TRUE(client->discover());
    EXPECT_EQ(h.provider.hits(kDiscovery), 2) << "60 minutes old: fetched again";
    // The copy fetched a moment ago is now 3,600,000 ms old as well, so the next call must try the
    // provider and meets its 503.
    h.advance(60 * 60'000);
    h.provider.set(kDiscovery, {503, "down", "text/plain"});
    auto stale = client->discover();
    ASSERT_TRUE(stale) << stale.error().message;
    // The 503 body holds no endpoints, so this value can come only from the copy kept earlier.
    EXPECT_EQ((*stale)->token_endpoint, h.provider.base() + "/token");
    EXPECT_EQ(h.provider.hits(kDiscovery), 3);
}

// Eight callers ask while the provider's failing answer is held, which
// comes `took_ms` later: all of them get that one failure.
void eight_callers_meet_one_failure(Harness& h, OidcClient& client, std::int64_t took_ms) {
    std::vector<std::string> answers(8);
    std::vector<std::thread> callers;
    for (auto& answer : answers) callers.emplace_back([&client, &answer] { answer = failure(client.discover()); });
    // Kept in a variable and asserted after the joins: a fatal failure here would return with
    // joinable threads, and destroying one of those ends the process.
    const bool held = h.provider.wait_held(kDiscovery, 1, 30s);
    // The clock moves while the fetch is held, so the failure is stamped took_ms after the fetch
    // began.
    h.advance(took_ms);
    h.provider.release(kDiscovery);
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(held);
    for (const auto& answer : answers) EXPECT_EQ(answer, "identity provider discovery failed");
    EXPECT_EQ(h.provider.hits(kDiscovery), 1);
}

// Sign-in is public: sign-ins sent while the provider does not answer cost
// one fetch between them, and its failure answers the next ones at once for
// a few seconds.
TEST(OidcDiscovery, OneFetchAtATimeAndAFailureAnswersForAMoment) {
    Harness h;
    h.provider.set(kDiscovery, {503, "down", "text/plain"});
    h.provider.hold(kDiscovery);
    auto client = h.client();
    ASSERT_NO_FATAL_FAILURE(eight_callers_meet_one_failure(h, *client, 0));

    h.advance(kDiscoveryFailureHoldMs - 1);
    EXPECT_EQ(failure(client->discover()), "identity provider discovery failed");
    EXPECT_EQ(h.provider.hits(kDiscovery), 1) << "within the hold: the failure answers";
    // Now earlier than the stamp of the failure, so it no longer answers. The fetch fails again
    // and is stamped with the earlier time.
    h.advance(-3'600'000);
    EXPECT_EQ(failure(client->discover()), "identity provider discovery failed");
    EXPECT_EQ(h.provider.hits(kDiscovery), 2) << "a clock set back counts as past the hold";
    // The second failure is then 3,600,001 ms old, far past the 5,000 ms hold.
    h.advance(3'600'000 + 1);
    h.provider.set_json(kDiscovery, h.provider.discovery(h.provider.base()));
    EXPECT_TRUE(client->discover());
    EXPECT_EQ(h.provider.hits(kDiscovery), 3) << "past the hold: fetched again";
}

// A provider that answers late (at the client's time-out) still answers the
// callers who queued behind its fetch with that one failure.
TEST(OidcDiscovery, ALateFailureAnswersTheCallersWhoWaitedForIt) {
    // 10,000 ms is twice the hold. The waiting callers still share the failure because it is
    // stamped when the answer comes; stamped at the start of the fetch, it would already be
    // expired and each of them would fetch again.
    for (const std::int64_t took_ms : {std::int64_t{0}, kDiscoveryFailureHoldMs - 1, std::int64_t{10'000}}) {
        SCOPED_TRACE(took_ms);
        Harness h;
        h.provider.set(kDiscovery, {503, "down", "text/plain"});
        h.provider.hold(kDiscovery);
        auto client = h.client();
        ASSERT_NO_FATAL_FAILURE(eight_callers_meet_one_failure(h, *client, took_ms));
    }
}

TEST(OidcKeys, KeySetReading) {
    struct Case {
        const char* name;
        FakeProvider::Reply reply;
        std::string error;  // empty: one key read
    };
    const nlohmann::json good = {{"kty", "RSA"}, {"kid", "a"}, {"n", "AQAB"}, {"e", "AQAB"}};
    // In the first case the entry without kty and the bare string are skipped, and the good key is
    // kept. A set with nothing usable is an error, whether its list is empty or keys is no list.
    const std::vector<Case> cases = {
        {"one usable key beside a broken one",
         {200, nlohmann::json{{"keys", {good, {{"kid", "no-kty"}}, "text"}}}.dump()},
         ""},
        {"empty key list", {200, R"({"keys":[]})"}, "provider JWKS contains no usable keys"},
        {"keys not an array", {200, R"({"keys":{}})"}, "provider JWKS contains no usable keys"},
        {"not JSON", {200, "keys!", "text/plain"}, "provider JWKS is not JSON"},
        {"server error", {500, "{}"}, "provider JWKS request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.provider.set_json(kDiscovery, h.provider.discovery(h.provider.base()));
        h.provider.set("/jwks", c.reply);
        auto got = h.client()->signing_keys(false);
        EXPECT_EQ(failure(got), c.error.empty() ? "<success>" : c.error);
        if (got) {
            EXPECT_EQ((*got)->size(), 1u);
        }
    }
}

TEST(OidcKeys, CacheAgeAndFailedRefreshIsReported) {
    Harness h;
    RsaSigner a("a");
    h.provider.serve_standard({&a});
    auto client = h.client();
    ASSERT_TRUE(client->signing_keys(false));
    // The limit itself still counts as fresh; the single millisecond added below makes the set
    // stale.
    h.advance(kProviderCacheMaxAgeMs);
    ASSERT_TRUE(client->signing_keys(false));
    EXPECT_EQ(h.provider.hits("/jwks"), 1);
    h.advance(1);
    h.provider.set("/jwks", {500, "{}"});
    auto got = client->signing_keys(false);
    EXPECT_EQ(failure(got), "provider JWKS request failed") << "an old key set is not a fallback";
}

TEST(OidcKeys, UnknownKeyForcesOneFetchPerThirtySeconds) {
    Harness h;
    RsaSigner a("a"), rotated("b");
    h.provider.serve_standard({&a});
    auto client = h.client();
    const nlohmann::json claims = {{"sub", "u"}};
    ASSERT_TRUE(client->verify_id_token(a.sign(claims)));
    EXPECT_EQ(h.provider.hits("/jwks"), 1);

    // The provider rotates to a key the cache does not hold yet.
    h.provider.serve_standard({&rotated});
    // The cache is one second old, far from stale, so the second fetch can come only from the
    // retry for an unknown key. It is stamped at kT0 + 1,000.
    h.advance(1000);
    auto first = client->verify_id_token(rotated.sign(claims));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["sub"], "u");
    EXPECT_EQ(h.provider.hits("/jwks"), 2);

    RsaSigner stranger("z");
    // The gap test is now 29,999 > 29,999, which is false: the cached set is returned and the
    // second check fails.
    h.advance(29'999);
    EXPECT_EQ(failure(client->verify_id_token(stranger.sign(claims))),
              "id_token signing key not found in the provider's JWKS");
    EXPECT_EQ(h.provider.hits("/jwks"), 2) << "within 30 s of the last forced fetch";
    // 30,000 ms after the last forced fetch another is allowed. It does not find the key either,
    // but it counts against the limit.
    h.advance(1);
    EXPECT_EQ(failure(client->verify_id_token(stranger.sign(claims))),
              "id_token signing key not found in the provider's JWKS");
    EXPECT_EQ(h.provider.hits("/jwks"), 3);

    // Other failures never force a fetch.
    h.advance(60'000);
    // More than 30 s have passed since the last forced fetch, so an unchanged hit count shows that
    // this error did not ask for a refresh at all.
    EXPECT_EQ(failure(client->verify_id_token("a.b")), "malformed id_token");
    EXPECT_EQ(h.provider.hits("/jwks"), 3);
}

TEST(OidcTokenEndpoint, ClientAuthentication) {
    struct Case {
        const char* name;
        std::string secret;
        std::string token_auth;
        std::string body;                  // what the form must be
        std::optional<std::string> basic;  // the Authorization header
    };
    const std::string pairs = "grant_type=authorization_code&code=c+1";
    // An empty secret wins over token_auth, so the first case sends no Authorization header. With
    // Basic the id stays out of the form. The match on post is exact, so POST in capitals takes
    // the Basic way.
    const std::vector<Case> cases = {
        {"public client", "", "basic", pairs + "&client_id=my+app", std::nullopt},
        {"post", "s3:cr&t", "post", pairs + "&client_id=my+app&client_secret=s3%3Acr%26t", std::nullopt},
        {"basic", "s3:cr&t", "basic", pairs, "Basic " + core::base64_encode(std::string_view("my+app:s3%3Acr%26t"))},
        {"anything but post is basic", "x", "POST", pairs,
         "Basic " + core::base64_encode(std::string_view("my+app:x"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.settings.client_id = "my app";
        h.settings.client_secret = c.secret;
        h.settings.token_auth = c.token_auth;
        h.provider.set_json("/token", {{"id_token", "x"}});
        const ProviderMetadata metadata{"", h.provider.base() + "/token", ""};
        auto got = h.client()->token_request(metadata, {{"grant_type", "authorization_code"}, {"code", "c 1"}});
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ((*got)["id_token"], "x");
        const auto seen = h.provider.last("/token");
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, c.body);
        // Left unset when a header is absent, so the public client's case also proves that no
        // Authorization header was sent.
        std::optional<std::string> auth, type;
        for (const auto& header : seen.headers) {
            if (http::header_name_equals(header.name, "authorization")) auth = header.value;
            if (http::header_name_equals(header.name, "content-type")) type = header.value;
        }
        EXPECT_EQ(auth, c.basic);
        EXPECT_EQ(type, "application/x-www-form-urlencoded");
    }
}

TEST(OidcTokenEndpoint, Replies) {
    struct Case {
        const char* name;
        FakeProvider::Reply reply;
        std::string error;  // empty: success
        nlohmann::json value;
    };
    // A code is quoted only when error is a string in a JSON object; a page, a number or an empty
    // body gives unknown_error. The 302 counts as a refusal because it lies outside 200 to 299. A
    // 200 that is not JSON succeeds with null.
    const std::vector<Case> cases = {
        {"refused with an error code",
         {400, R"({"error":"invalid_grant"})"},
         "the identity provider refused the request (400 Bad Request: invalid_grant)",
         {}},
        {"server error page",
         {500, "<html>down</html>", "text/html"},
         "the identity provider refused the request (500 Internal Server Error: unknown_error)",
         {}},
        {"error member not a string",
         {401, R"({"error":5})"},
         "the identity provider refused the request (401 Unauthorized: unknown_error)",
         {}},
        {"status without a standard phrase",
         {599, "{}"},
         "the identity provider refused the request (599 <unknown status code>: unknown_error)",
         {}},
        {"redirect is not followed",
         {302, ""},
         "the identity provider refused the request (302 Found: unknown_error)",
         {}},
        {"success that is not JSON", {200, "fine", "text/plain"}, "", nullptr},
        {"success", {200, R"({"id_token":"t","expires_in":60})"}, "", {{"expires_in", 60}, {"id_token", "t"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.provider.set("/token", c.reply);
        auto got = h.client()->token_request({"", h.provider.base() + "/token", ""}, {});
        EXPECT_EQ(failure(got), c.error.empty() ? "<success>" : c.error);
        if (got) {
            EXPECT_EQ(*got, c.value);
        }
    }
    Harness h;
    auto got = h.client()->token_request({"", "http://127.0.0.1:1/token", ""}, {});
    EXPECT_EQ(failure(got), "cannot reach the provider's token endpoint");
}

// A provider answer past the limit is never taken whole: each would be
// accepted without its padding, and past the limit counts as a body that
// cannot be read.
TEST(OidcProviderAnswers, AnswersPastTheLimitCountAsUnreadable) {
    // The padding alone is as long as the limit, so the whole document is sure to exceed it while
    // staying valid JSON.
    const auto padded = [](nlohmann::json document) {
        document["padding"] = std::string(kProviderAnswerMaxBytes, 'x');
        return document.dump();
    };
    const auto outcome = [](const auto& got) { return got ? std::string("<success>") : got.error().chain(); };
    const std::string too_large =
        "response larger than the " + std::to_string(kProviderAnswerMaxBytes) + "-byte limit";
    const nlohmann::json key = {{"kty", "RSA"}, {"kid", "a"}, {"n", "AQAB"}, {"e", "AQAB"}};
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::function<nlohmann::json(const FakeProvider&)> document;
        std::function<std::string(OidcClient&, const FakeProvider&)> call;
        std::string want;
    };
    // Returns the JSON on success, since an unreadable 200 from the token endpoint is a success
    // holding null.
    const auto token_call = [](OidcClient& client, const FakeProvider& provider) {
        auto got = client.token_request({"", provider.base() + "/token", ""}, {});
        return got ? got->dump() : got.error().chain();
    };
    // The refusal keeps its status 400 but loses its body, so the code in it is reported as
    // unknown_error.
    const std::vector<Case> cases = {
        {"discovery", kDiscovery, 200, [](const FakeProvider& p) { return p.discovery(p.base()); },
         [&](OidcClient& client, const FakeProvider&) { return outcome(client.discover()); },
         "identity provider discovery is not JSON: " + too_large},
        {"key set", "/jwks", 200,
         [&](const FakeProvider&) { return nlohmann::json{{"keys", nlohmann::json::array({key})}}; },
         [&](OidcClient& client, const FakeProvider&) { return outcome(client.signing_keys(false)); },
         "provider JWKS is not JSON: " + too_large},
        // An unreadable token reply is JSON null, with no id_token in it.
        {"token reply", "/token", 200, [](const FakeProvider&) { return nlohmann::json{{"id_token", "t"}}; },
         token_call, "null"},
        {"token refusal", "/token", 400,
         [](const FakeProvider&) { return nlohmann::json{{"error", "invalid_grant"}}; }, token_call,
         "the identity provider refused the request (400 Bad Request: unknown_error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Gives the key set case a working discovery document. The padded answer is set afterwards
        // so that it takes the place of the standard one.
        h.provider.serve_standard({});
        h.provider.set(c.path, {c.status, padded(c.document(h.provider))});
        EXPECT_EQ(c.call(*h.client(), h.provider), c.want);
        EXPECT_EQ(h.provider.hits(c.path), 1);
    }
}

TEST(OidcPendingLogins, PruneEvictAndTake) {
    Harness h;
    auto client = h.client();
    // The 0 is overwritten with the clock's time, kT0 here and kT0 + 1 for the next entry.
    client->add_pending_login("old", {"n", "v", "/", "r", 0});
    h.advance(1);
    client->add_pending_login("young", {"n", "v", "/x", "r", 0});
    // The clock now reads kT0 + 600,000: "old" is at the lifetime and "young" is 1 ms short of it.
    h.advance(kPendingLoginLifetimeMs - 1);
    // "old" is exactly 600,000 ms old now: pruned by the next insert.
    client->add_pending_login("new", {"n", "v", "/", "r", 0});
    EXPECT_FALSE(client->take_pending_login("old"));
    auto young = client->take_pending_login("young");
    ASSERT_TRUE(young);
    EXPECT_EQ(young->return_to, "/x");
    EXPECT_EQ(young->created_at, kT0 + 1);
    EXPECT_FALSE(client->take_pending_login("young")) << "a state serves one callback";

    // A full table gives up its oldest entry.
    for (std::size_t i = 0; i < kPendingLoginLimit - 1; ++i) {
        h.advance(1);
        client->add_pending_login("s" + std::to_string(i), {});
    }
    h.advance(1);
    // All entries have an empty client and so share one count, which makes the oldest of all the
    // one to go: "new".
    client->add_pending_login("one-more", {});
    EXPECT_FALSE(client->take_pending_login("new"));
    EXPECT_TRUE(client->take_pending_login("s0"));
    EXPECT_TRUE(client->take_pending_login("one-more"));
}

// Anyone may start a login: one address filling the table gives up its own
// entries, never another's sign-in in progress.
TEST(OidcPendingLogins, AFullTableGivesUpAnEntryOfTheAddressHoldingMost) {
    Harness h;
    auto client = h.client();
    PendingLogin victim;
    victim.client = "192.0.2.7";
    // The oldest entry of the whole table, so it would be the first to go if age alone decided.
    client->add_pending_login("victim", victim);
    PendingLogin flood;
    flood.client = "198.51.100.1";
    // The table is full after f2046. The nine inserts from f2047 to f2055 each push out the
    // flood's own oldest, f0 to f8.
    for (std::size_t i = 0; i < kPendingLoginLimit + 8; ++i) {
        h.advance(1);
        client->add_pending_login("f" + std::to_string(i), flood);
    }
    EXPECT_TRUE(client->take_pending_login("victim"));
    EXPECT_FALSE(client->take_pending_login("f0"));
    EXPECT_TRUE(client->take_pending_login("f" + std::to_string(kPendingLoginLimit + 7)));
}

// A flood from as many addresses as the table holds ties every address:
// the oldest entry goes, never the newest sign-in for its address's name.
TEST(OidcPendingLogins, AmongAddressesHoldingAsManyTheOldestEntryGoes) {
    Harness h;
    auto client = h.client();
    // 2,047 addresses with one entry each; the victim fills the last place. Each count is 1, so
    // every entry is a candidate and age decides.
    for (std::size_t i = 1; i <= kPendingLoginLimit - 1; ++i) {
        PendingLogin flood;
        flood.client = fmt::format("2001:db8::{:x}", i);
        client->add_pending_login("f" + std::to_string(i), flood);
        h.advance(1);
    }
    PendingLogin victim;
    victim.client = "192.0.2.7";
    client->add_pending_login("victim", victim);
    h.advance(1);
    PendingLogin more;
    // Outside the range used above, which ends at 7ff; the insert finds a full table and removes
    // f1, the oldest.
    more.client = "2001:db8::ffff";
    client->add_pending_login("more", more);
    EXPECT_TRUE(client->take_pending_login("victim"));
    EXPECT_FALSE(client->take_pending_login("f1"));
    EXPECT_TRUE(client->take_pending_login("f2"));
}

TEST(FormEncode, Bytes) {
    // In these cases a space becomes a plus, while letters, digits and * - . _ pass unchanged and
    // other bytes become %XX in capitals. The accented letter is two bytes in UTF-8, so it gives
    // two escapes; the tilde is escaped too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b", "a+b"},
        {"&", "%26"},
        {":", "%3A"},
        {"é", "%C3%A9"},
        {"aZ09*-._", "aZ09*-._"},
        {"/?=+%~", "%2F%3F%3D%2B%25%7E"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

}  // namespace
}  // namespace kelm::iam
