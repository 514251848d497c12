#include "secrets/vault_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support/vault_stand_in.hpp"

namespace kelm::secrets {
namespace {

using testing::CannedReply;
using testing::VaultStandIn;

// `login` is set by hand together with the credential it goes with, so a test that swaps the
// credential has to change both, as the token file test does.
VaultSettings token_settings(const std::string& addr, std::string token = "root-token") {
    VaultSettings s;
    s.addr = addr;
    s.mount = "secret";
    s.approle_mount = "approle";
    s.token = std::move(token);
    s.login = VaultLogin::token;
    return s;
}

VaultSettings approle_settings(const std::string& addr) {
    VaultSettings s;
    s.addr = addr;
    s.mount = "secret";
    s.approle_mount = "approle";
    s.role_id = "role-1";
    s.secret_id = "secret-1";
    s.login = VaultLogin::approle;
    return s;
}

// A text that does not parse marks the test as failed but lets it go on with an empty reference:
// ASSERT_TRUE cannot be used here, because it returns void and this function returns a value.
SecretRef ref_of(std::string_view text) {
    auto ref = SecretRef::parse(text);
    EXPECT_TRUE(ref) << text;
    return ref.value_or(SecretRef{});
}

// Reads `text` through `client` and gives the value or the error message.
std::string read_text(VaultClient& client, std::string_view text) {
    const SecretRef ref = ref_of(text);
    // Error messages quote the display form, which has no "secret:" in front: "secret:vault:two"
    // is reported as 'vault:two'. The status is kept in the text so that a 404 and a 500 cannot be
    // mistaken for each other.
    auto value = client.read(ref, ref.display());
    return value ? *value : "error " + std::to_string(value.error().status) + ": " + value.error().message;
}

// The function from fn() captures `this`, so the clock must outlive the client it is given to and
// must not be moved meanwhile. Changing `now` takes effect at the client's next look at the time.
struct VaultTestClock {
    VaultClient::Clock::time_point now{std::chrono::hours(1000)};
    std::function<VaultClient::Clock::time_point()> fn() {
        return [this] { return now; };
    }
};

TEST(VaultSecretUrl, PathsAreTrimmedSplitAndEncoded) {
    struct Case {
        std::string addr, mount, prefix, name, url;
    };
    // Mount, prefix and name are each split at slashes and empty segments dropped, so "a//b/"
    // gives a/b and a prefix of "///" adds nothing. Encoding works on bytes, not characters: the
    // two bytes C3 A9 become %C3%A9, and '+' becomes %2B, while '~' stays as it is.
    const Case cases[] = {
        {"http://v:8200", "/secret/", "team/", "erp/netsuite", "http://v:8200/v1/secret/data/team/erp/netsuite"},
        {"http://v", "secret", "/kv/", "a//b/", "http://v/v1/secret/data/kv/a/b"},
        {"http://v", "secret", "", "app", "http://v/v1/secret/data/app"},
        {"http://v", "kv", "///", "app", "http://v/v1/kv/data/app"},
        {"http://v", "secret", "~user", "x", "http://v/v1/secret/data/~user/x"},
        {"http://v", "secret", "team space/", "x", "http://v/v1/secret/data/team%20space/x"},
        {"http://v", "secret", "caf\xC3\xA9+1", "x", "http://v/v1/secret/data/caf%C3%A9%2B1/x"},
    };
    for (const auto& c : cases) {
        auto s = token_settings(c.addr);
        s.mount = c.mount;
        // A row with an empty prefix leaves the setting untouched, which covers the case of no
        // prefix at all; "///" covers one that is given but holds no segment.
        if (!c.prefix.empty()) s.prefix = c.prefix;
        VaultClient client(s, nullptr);
        EXPECT_EQ(client.secret_url(c.name), c.url) << c.prefix << " " << c.name;
    }
}

TEST(VaultTokenRenewDelay, OnlyPositiveWholeLeasesCount) {
    struct Case {
        nlohmann::json lease;
        std::int64_t secs;
    };
    // The division drops the fraction: 2 * 4 / 5 gives 1, and 1 * 4 / 5 would give 0, so it is
    // raised to 1. In the capped rows, 4e18 * 4 would not fit a signed 64-bit number, and the
    // largest unsigned value would turn into -1 if read as signed and wrongly get the hour.
    // 31536000 is 365 days, and 4/5 of it is 25228800.
    const Case cases[] = {
        {nullptr, 3600}, {0, 3600}, {-5, 3600}, {1.5, 3600}, {"60", 3600}, {1, 1}, {2, 1}, {100, 80}, {86400, 69120},
        // A server's absurd lease is held to a year instead of overflowing.
        {4000000000000000000LL, 25228800}, {18446744073709551615ULL, 25228800}, {31536000, 25228800},
    };
    for (const auto& c : cases) EXPECT_EQ(token_renew_delay(c.lease).count(), c.secs) << c.lease.dump();
}

TEST(VaultRead, FieldSelection) {
    VaultStandIn vault;
    vault.accept_token("root-token");
    vault.put("one", {{"password", "x"}});
    vault.put("two", {{"user", "u"}, {"password", "p"}});
    vault.put("nullvalue", {{"value", nullptr}});
    vault.put("valued", {{"value", "v"}, {"other", "o"}});
    // Fields that are not strings come back as compact JSON text. The keys of "obj" are put in as
    // b, a but expected as a, b, because nlohmann::json keeps object keys sorted; the field lists
    // in the errors are in sorted order too.
    vault.put("typed", {{"port", 5432},
                        {"tls", true},
                        {"list", {1, "a"}},
                        {"obj", {{"b", 1}, {"a", nullptr}}},
                        {"ratio", 0.5},
                        {"empty", nullptr}});
    // The null registrar becomes an empty std::function, and calling one of those throws, so the
    // client has to check it before it reports a value.
    VaultClient client(token_settings(vault.addr()), nullptr);

    struct Case {
        std::string ref, want;
    };
    // Without "#field", a secret with a single field gives that field whatever its name ("one"
    // gives its password), and one with several gives the field called "value". A null field
    // counts as missing even though the error still lists it, as "nullvalue" and "typed#empty"
    // show.
    const Case cases[] = {
        {"secret:vault:one", "x"},
        {"secret:vault:two", "error 500: secret 'vault:two' has no field 'value' (fields: password, user)"},
        {"secret:vault:two#user", "u"},
        {"secret:vault:nullvalue", "error 500: secret 'vault:nullvalue' has no field 'value' (fields: value)"},
        {"secret:vault:valued", "v"},
        {"secret:vault:valued#other", "o"},
        {"secret:vault:typed#port", "5432"},
        {"secret:vault:typed#tls", "true"},
        {"secret:vault:typed#list", R"([1,"a"])"},
        {"secret:vault:typed#obj", R"({"a":null,"b":1})"},
        {"secret:vault:typed#ratio", "0.5"},
        {"secret:vault:typed#empty",
         "error 500: secret 'vault:typed#empty' has no field 'empty' (fields: empty, list, obj, port, ratio, tls)"},
        {"secret:vault:one#missing", "error 500: secret 'vault:one#missing' has no field 'missing' (fields: password)"},
        {"secret:vault:absent", "error 404: secret 'vault:absent' not found in vault"},
        {"secret:absent#k", "error 404: secret 'absent#k' not found in vault"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(client, c.ref), c.want) << c.ref;
}

TEST(VaultRead, SendsTokenAndNamespaceOnTheKvPath) {
    VaultStandIn vault;
    vault.accept_token("root-token");
    vault.put("team/erp/netsuite", {{"token", "t-1"}}, "kv");
    // The blanks and the line feed around the token must be gone before it is sent, since a line
    // feed cannot be part of a header value. The slashes around mount and prefix are there to be
    // trimmed in the same request.
    auto s = token_settings(vault.addr(), "  root-token \n");
    s.mount = "/kv/";
    s.prefix = "/team/";
    s.namespace_ = "ops/eu";
    VaultClient client(s, nullptr);
    EXPECT_EQ(read_text(client, "secret:vault:erp/netsuite#token"), "t-1");
    const auto seen = vault.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/kv/data/team/erp/netsuite");
    EXPECT_EQ(seen[0].headers.at("x-vault-token"), "root-token");
    EXPECT_EQ(seen[0].headers.at("x-vault-namespace"), "ops/eu");

    // An empty namespace sends no header.
    s.namespace_ = "";
    // The client took its settings by value, so the change to `s` does not reach the first one and
    // a second client is needed.
    VaultClient plain(s, nullptr);
    EXPECT_EQ(read_text(plain, "secret:vault:erp/netsuite#token"), "t-1");
    EXPECT_FALSE(vault.requests().back().headers.contains("x-vault-namespace"));
}

// A time-out meant as "no limit" reads as a very long one, not as none.
TEST(VaultRead, HugeTimeOutsAreHeldNotWrapped) {
    VaultStandIn vault;
    vault.accept_token("root-token");
    vault.put("app", {{"token", "t-1"}}, "secret");
    // Each number breaks a different conversion: 10^16 seconds fits a signed 64-bit count but not
    // once turned into milliseconds, 2^63 becomes negative when read as signed, and the largest
    // value becomes -1.
    for (const std::uint64_t secs : {std::uint64_t{10'000'000'000'000'000}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        SCOPED_TRACE(secs);
        auto s = token_settings(vault.addr());
        s.timeout_secs = secs;
        VaultClient client(s, nullptr);
        EXPECT_EQ(read_text(client, "secret:vault:app#token"), "t-1");
    }
}

TEST(VaultRead, ReplyFaults) {
    VaultStandIn vault;
    vault.accept_token("root-token");
    VaultClient client(token_settings(vault.addr()), nullptr);
    struct Case {
        CannedReply reply;
        std::string want;
    };
    // The status is judged before the body, so the 503 reports its code and not the "errors" text
    // it carries. 299 is read just like 200, while 307 is refused like an error status. `[1]` is
    // valid JSON without being an object, so it fails at the data.data step and not as unreadable.
    const Case cases[] = {
        {{200, "not json"}, "error 500: vault returned an unreadable response for secret 'vault:app'"},
        {{200, R"({"data":{"value":"flat"}})"}, "error 500: secret 'vault:app' is not a KV v2 secret (no data.data)"},
        {{200, R"({"data":{"data":"text"}})"}, "error 500: secret 'vault:app' is not a KV v2 secret (no data.data)"},
        {{200, R"([1])"}, "error 500: secret 'vault:app' is not a KV v2 secret (no data.data)"},
        {{307, "", {{"Location", "http://elsewhere/v1/secret/data/app"}}},
         "error 500: vault refused to read secret 'vault:app' (HTTP 307 Temporary Redirect): check the token's "
         "policy"},
        {{503, R"({"errors":["Vault is sealed"]})"},
         "error 500: vault refused to read secret 'vault:app' (HTTP 503 Service Unavailable): check the token's "
         "policy"},
        {{299, R"({"data":{"data":{"value":"odd"}}})"}, "odd"},
        {{599, ""},
         "error 500: vault refused to read secret 'vault:app' (HTTP 599 <unknown status code>): check the token's "
         "policy"},
    };
    for (const auto& c : cases) {
        vault.override_with(c.reply);
        EXPECT_EQ(read_text(client, "secret:vault:app"), c.want) << c.reply.status << " " << c.reply.body;
    }
    // The redirect was answered, never followed.
    EXPECT_EQ(vault.requests().size(), std::size(cases));
}

TEST(VaultRead, StaticTokenGetsNoRetryAfter403) {
    VaultStandIn vault;
    vault.put("app", {{"value", "v"}});
    VaultClient client(token_settings(vault.addr(), "wrong"), nullptr);
    EXPECT_EQ(read_text(client, "secret:vault:app"),
              "error 500: vault refused to read secret 'vault:app' (HTTP 403 Forbidden): check the token's policy");
    // Sending the same static token again could only be refused again, so one request is all there
    // is; an AppRole client logs in and tries once more.
    EXPECT_EQ(vault.requests().size(), 1u);
}

TEST(VaultRead, TokenFileIsReadOnEveryRequest) {
    VaultStandIn vault;
    vault.put("app", {{"value", "v"}});
    vault.accept_token("file-token-2");
    // The process id and the test name keep runs that go on at the same time out of each other's
    // directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kelm-vault-token-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    const auto file = dir / "token";
    auto s = token_settings(vault.addr());
    // token_settings fills in a token, and a token that is set takes precedence, so the file would
    // not be read without this.
    s.token.reset();
    s.token_file = file.string();
    s.login = VaultLogin::token_file;
    VaultClient client(s, nullptr);

    // One client goes through all four states of the file: missing, blank, holding a refused
    // token, holding an accepted one. That the last read succeeds without a new client proves that
    // the file's content is not kept between reads.
    EXPECT_EQ(read_text(client, "secret:vault:app"),
              "error 500: vault token_file " + file.string() + ": No such file or directory");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next read; opening it again later replaces the content.
    std::ofstream(file) << " \n\t";
    EXPECT_EQ(read_text(client, "secret:vault:app"), "error 500: vault token_file " + file.string() + " is empty");
    std::ofstream(file) << "file-token-1\n";
    EXPECT_EQ(read_text(client, "secret:vault:app"),
              "error 500: vault refused to read secret 'vault:app' (HTTP 403 Forbidden): check the token's policy");
    std::ofstream(file) << "  file-token-2\n";
    EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
    EXPECT_EQ(vault.requests().back().headers.at("x-vault-token"), "file-token-2");

    // A configured token wins over the file.
    s.token = "root";
    vault.accept_token("root");
    VaultClient both(s, nullptr);
    EXPECT_EQ(read_text(both, "secret:vault:app"), "v");
    EXPECT_EQ(vault.requests().back().headers.at("x-vault-token"), "root");
    std::filesystem::remove_all(dir);
}

TEST(VaultAppRole, LoginWireFormatAndTokenReuse) {
    VaultStandIn vault;
    vault.put("app", {{"value", "v"}});
    vault.approle("role-1", "secret-1", 100, "team-approle");
    auto s = approle_settings(vault.addr());
    s.approle_mount = "/team-approle/";
    s.namespace_ = "ns1";
    std::vector<std::string> registered;
    // This clock stands still, so the second read falls within the 80 seconds for which a 100
    // second lease is used.
    VaultTestClock clock;
    VaultClient client(
        s,
        [&](std::string_view holder, std::string_view v) {
            registered.emplace_back(std::string(holder) + "=" + std::string(v));
        },
        clock.fn());

    EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
    EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
    const auto seen = vault.requests();
    // One login and two reads; a fourth request would mean that the token was not reused.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/auth/team-approle/login");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"role_id", "role-1"}, {"secret_id", "secret-1"}}));
    EXPECT_FALSE(seen[0].headers.contains("x-vault-token"));
    EXPECT_EQ(seen[0].headers.at("x-vault-namespace"), "ns1");
    EXPECT_EQ(seen[1].headers.at("x-vault-token"), "hvs.issued-1");
    EXPECT_EQ(seen[2].headers.at("x-vault-token"), "hvs.issued-1");
    // The token is reported once, at login, and not again when it is reused. The secret value "v"
    // is not in the list either: read() hands it back without passing it to the registrar.
    EXPECT_EQ(registered, std::vector<std::string>{"vault token " + vault.addr() + "=hvs.issued-1"});
}

TEST(VaultAppRole, TokenIsReplacedAtFourFifthsOfItsLease) {
    struct Case {
        nlohmann::json lease;
        std::chrono::seconds renew_after;
    };
    const Case cases[] = {{100, std::chrono::seconds(80)},   {1, std::chrono::seconds(1)},
                          {0, std::chrono::seconds(3600)},   {nullptr, std::chrono::seconds(3600)},
                          {1.5, std::chrono::seconds(3600)}, {-30, std::chrono::seconds(3600)}};
    for (const auto& c : cases) {
        VaultStandIn vault;
        vault.put("app", {{"value", "v"}});
        vault.approle("role-1", "secret-1", c.lease);
        VaultTestClock clock;
        VaultClient client(approle_settings(vault.addr()), nullptr, clock.fn());
        EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
        // This stops one second short of the renewal time, where the held token must still be in
        // use. With a lease of 100 that is second 79; with a lease of 1 the clock does not move at
        // all.
        clock.now += c.renew_after - std::chrono::seconds(1);
        EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
        EXPECT_EQ(vault.logins(), 1) << c.lease.dump();
        // Now the time equals the renewal time exactly, which must already count as due: a token
        // is used only while the time is before it.
        clock.now += std::chrono::seconds(1);
        EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
        EXPECT_EQ(vault.logins(), 2) << c.lease.dump();
        EXPECT_EQ(vault.requests().back().headers.at("x-vault-token"), "hvs.issued-2");
    }
}

TEST(VaultAppRole, A403ForcesOneFreshLogin) {
    VaultStandIn vault;
    vault.put("app", {{"value", "v"}});
    vault.approle("role-1", "secret-1", 3600);
    // The real clock is used, but a lease of 3600 is renewed after 2880 seconds, so any further
    // login in this test comes from a 403 and not from age.
    VaultClient client(approle_settings(vault.addr()), nullptr);
    EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
    // The server forgot the token (restart, revocation): one forced login.
    vault.revoke_tokens();
    EXPECT_EQ(read_text(client, "secret:vault:app"), "v");
    EXPECT_EQ(vault.logins(), 2);
    // The five are login and read, then the refused read, the forced login and the repeated read.
    EXPECT_EQ(vault.requests().size(), 5u);

    // A policy that refuses the fresh token too: the second 403 ends it.
    vault.deny_issued_tokens(true);
    EXPECT_EQ(read_text(client, "secret:vault:app"),
              "error 500: vault refused to read secret 'vault:app' (HTTP 403 Forbidden): check the token's policy");
    EXPECT_EQ(vault.logins(), 3);
    // Three more: a refused read, a login, and a second refused read, after which the client gives
    // up instead of logging in again.
    EXPECT_EQ(vault.requests().size(), 8u);
}

TEST(VaultAppRole, LoginFailures) {
    VaultStandIn vault;
    vault.approle("role-1", "other-secret", 60);
    VaultClient client(approle_settings(vault.addr()), nullptr);
    EXPECT_EQ(read_text(client, "secret:vault:app"),
              "error 500: vault AppRole login refused (HTTP 400 Bad Request): check role_id / secret_id");

    struct Case {
        CannedReply reply;
        std::string want;
    };
    // A client_token counts only as a non-empty string; the number 7 is not converted to text.
    const Case cases[] = {
        {{200, "<html>"}, "error 500: vault AppRole login: unreadable response"},
        {{200, R"({"auth":null})"}, "error 500: vault AppRole login returned no client_token"},
        {{200, R"({"auth":{"client_token":""}})"}, "error 500: vault AppRole login returned no client_token"},
        {{200, R"({"auth":{"client_token":7}})"}, "error 500: vault AppRole login returned no client_token"},
        {{500, "{}"},
         "error 500: vault AppRole login refused (HTTP 500 Internal Server Error): check role_id / "
         "secret_id"},
    };
    // The client is shared by the cases because a failed login leaves no token behind, so every
    // read starts with a login again.
    for (const auto& c : cases) {
        vault.override_with(c.reply);
        EXPECT_EQ(read_text(client, "secret:vault:app"), c.want) << c.reply.body;
    }
}

// Each answer would be read without its padding; past the limit it counts
// as unreadable, the secret read and the login alike.
TEST(VaultAnswers, PastTheLimitTheyAreUnreadable) {
    // The padding alone is as long as the limit, so the braces and the other fields push the
    // document past it. It remains valid JSON with all that the client looks for, which leaves its
    // length as the only reason to refuse it.
    const auto padded = [](nlohmann::json document) {
        document["padding"] = std::string(kVaultAnswerMaxBytes, 'x');
        return document.dump();
    };
    struct Case {
        const char* name;
        bool approle;
        nlohmann::json answer;
        std::string want;
    };
    const Case cases[] = {
        {"secret", false, {{"data", {{"data", {{"value", "v"}}}}}},
         "error 500: vault returned an unreadable response for secret 'vault:app'"},
        {"login", true, {{"auth", {{"client_token", "hvs.padded"}}}},
         "error 500: vault AppRole login: unreadable response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultStandIn vault;
        vault.override_with(CannedReply{200, padded(c.answer), {{"Content-Type", "application/json"}}});
        VaultClient client(c.approle ? approle_settings(vault.addr()) : token_settings(vault.addr()), nullptr);
        EXPECT_EQ(read_text(client, "secret:vault:app"), c.want);
        // In the login case the secret is never asked for, and in the secret case the read is not
        // repeated.
        EXPECT_EQ(vault.requests().size(), 1u);
    }
}

TEST(VaultTransport, ConnectionFailureAndTimeOut) {
    int closed_port;
    {
        VaultStandIn gone;
        closed_port = std::stoi(gone.addr().substr(gone.addr().rfind(':') + 1));
    }
    VaultClient refused(token_settings("http://127.0.0.1:" + std::to_string(closed_port)), nullptr);
    EXPECT_EQ(read_text(refused, "secret:vault:app"),
              "error 500: vault read of secret 'vault:app' failed: connection failed");

    VaultStandIn silent;
    silent.override_with(CannedReply{.hang = true});
    auto s = token_settings(silent.addr());
    s.timeout_secs = 0;  // counts as one second
    VaultClient slow(s, nullptr);
    EXPECT_EQ(read_text(slow, "secret:vault:app"), "error 500: vault read of secret 'vault:app' failed: timed out");

    // With AppRole the login comes first, so the failure is reported as one of the login and does
    // not name the secret.
    auto a = approle_settings("http://127.0.0.1:" + std::to_string(closed_port));
    VaultClient login(a, nullptr);
    EXPECT_EQ(read_text(login, "secret:vault:app"), "error 500: vault AppRole login failed: connection failed");
}

TEST(VaultTransport, TokenThatIsNotAHeaderValueFailsLikeTransport) {
    VaultStandIn vault;
    // The control byte sits inside the token, where trimming does not reach it. It is not allowed
    // in a header value, so the request fails before anything is sent, as the empty request list
    // confirms.
    VaultClient client(token_settings(vault.addr(), "bad\x01token"), nullptr);
    EXPECT_EQ(read_text(client, "secret:vault:app"),
              "error 500: vault read of secret 'vault:app' failed: request failed");
    EXPECT_TRUE(vault.requests().empty());
}

}  // namespace
}  // namespace kelm::secrets
