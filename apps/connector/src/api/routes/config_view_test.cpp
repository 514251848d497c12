/*
 * Checks the masking rules on JSON values and on a file read from disk, then drives reloads
 * against a state built from a real configuration file. The reload tests share a fixture that
 * writes config.yaml, loads it and points the state at it; each reload rewrites that file and
 * inspects the reply, the audit record and the stored configuration. The fixture sets neither a
 * push client nor a connector, so what these tests observe is the stored configuration and not the
 * running loops. Secret providers and privacy rules belong to the process, so the tests reset
 * them.
 */
#include "api/routes/config_view.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/request_context.hpp"
#include "config/app_config.hpp"
#include "config/load/app_config_load.hpp"
#include "privacy/masking.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using secrets::testing::TempDir;
using secrets::testing::write_file;

// Runs each name with `inherited` false, so any masking comes from the member's own name or from
// its content. The rows also fix what must survive: an empty string, true, null, and hmac_key_id,
// which names a key without revealing it.
TEST(ConfigRedaction, MembersByName) {
    struct Case {
        const char* name;
        json value;
        json masked;
    };
    const std::vector<Case> cases = {
        {"hmac_secret", "s3cret", "***"},
        {"hmac_secret", "", ""},
        {"api_key", 12345, "***"},
        {"token_login", true, true},
        {"password", nullptr, nullptr},
        {"hmac_key_id", "k1", "k1"},
        {"push_headers", {{"X-Tenant", "acme"}, {"X-Empty", ""}}, {{"X-Tenant", "***"}, {"X-Empty", ""}}},
        {"HEADERS", {{"Authorization", "Bearer x"}}, {{"Authorization", "***"}}},
        {"private_settings", {{"a", {{"b", "deep"}, {"n", 3}}}}, {{"a", {{"b", "***"}, {"n", "***"}}}}},
        {"push_endpoint", "https://user:pw@push.example.com/api/ingest/tok123",
         "https://***@push.example.com/api/ingest/***"},
        {"push_endpoint", 17, 17},
        {"url", "postgres://app:pw@db.example.com:5432/plant", "postgres://***@db.example.com:5432/plant"},
        {"url", "host=db user=app password=hunter22 dbname=plant", "host=db user=app password=*** dbname=plant"},
        {"url", "host=db user=app", "host=db user=app"},
        {"name", "line-7", "line-7"},
    };
    for (const auto& c : cases) {
        // Name and value are printed because several rows share a name.
        EXPECT_EQ(redact_config_entry(c.name, c.value, false), c.masked) << c.name << " " << c.value;
    }
    // Keyword/value pairs one of whose values holds "://" are masked as pairs too.
    const json mixed = redact_config_entry("url", "host=db password=hunter22 application_name=a://b", false);
    // Asserts just that the password is gone, leaving open how the two maskings together render
    // the rest of the text.
    EXPECT_EQ(mixed.get<std::string>().find("hunter22"), std::string::npos) << mixed;
}

// A number there is masked too: a header value or a PIN written without
// quotes is still the secret.
TEST(ConfigRedaction, InsideASecretEveryNonEmptyStringAndNumberIsMasked) {
    const json value = {{"list", {"a", "", 4, false}}, {"push_endpoint", {{"x", "keep"}}}};
    EXPECT_EQ(redact_config_value(value, true),
              json({{"list", {"***", "", "***", false}}, {"push_endpoint", {{"x", "keep"}}}}));
    // Here the walk starts outside a secret, so the flag has to be switched on by a name met on
    // the way down. The port row shows that an ordinary number stays a number.
    const struct {
        json in;
        json out;
    } cases[] = {
        {{{"headers", {{"X-Api-Key", 80417316529384710}}}}, {{"headers", {{"X-Api-Key", "***"}}}}},
        {{{"push_headers", {{"A", 7}}}}, {{"push_headers", {{"A", "***"}}}}},
        {{{"password", {1234, "x"}}}, {{"password", {"***", "***"}}}},
        {{{"credentials", {{"pin", 42}}}}, {{"credentials", {{"pin", "***"}}}}},
        {{{"port", 8080}}, {{"port", 8080}}},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_config_value(c.in, false), c.out) << c.in.dump();
}

// The `${KELM_TOKEN}` placeholder is masked like a literal secret, and 500 stays a number.
TEST(ConfigView, FileAsOnDiskWithSecretsMasked) {
    TempDir dir;
    write_file(dir / "config.yaml",
               "connector:\n  name: line-7\n  hmac_secret: abc\n  api_token: \"${KELM_TOKEN}\"\n"
               "  push_headers:\n    X-Key: v\n  poll_interval_ms: 500\nauth:\n  token_login: true\n");
    const auto reply = DataApi::config(dir / "config.yaml");
    EXPECT_EQ(reply.status, 200);
    // Comparing the whole body also proves that no default value is added to what the file says.
    EXPECT_EQ(reply.body, json::parse(R"({"auth":{"token_login":true},
        "connector":{"api_token":"***","hmac_secret":"***","name":"line-7","poll_interval_ms":500,
        "push_headers":{"X-Key":"***"}}})"));
}

// Both failures answer with status 200, so a client has to look for the "error" member.
TEST(ConfigView, UnreadableOrInvalidFile) {
    TempDir dir;
    auto missing = DataApi::config(dir / "gone.yaml");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, json({{"error", "Failed to read config: No such file or directory"}}));

    // YAML forbids tabs as indentation, so this file can be read but not parsed and reaches the
    // second kind of error.
    write_file(dir / "tab.yaml", "connector:\n\tname: x\n");
    auto tab = DataApi::config(dir / "tab.yaml");
    ASSERT_TRUE(tab.body.contains("error"));
    EXPECT_TRUE(tab.body["error"].get<std::string>().starts_with("Failed to parse config: ")) << tab.body;
    // The error stands alone, with no partly read configuration beside it.
    EXPECT_EQ(tab.body.size(), 1U);
}

// A running service's state: the configuration it started with, on a file
// a test rewrites before each reload.
class ReloadTest : public ::testing::Test {
protected:
    // Clears the providers before and after, so that those installed by one test do not reach the
    // next. The file has to be written before it is loaded, and the same path goes into the state
    // for later reloads.
    void SetUp() override {
        secrets::clear_secret_providers();
        write_file(dir_ / "config.yaml", kStart);
        auto started = config::load_app_config(dir_ / "config.yaml");
        ASSERT_TRUE(started) << started.error().chain();
        state_.config = std::make_shared<const config::AppConfig>(*started);
        state_.config_path = dir_ / "config.yaml";
    }
    void TearDown() override { secrets::clear_secret_providers(); }

    // Rewrites the file the state points at, then reloads on the calling thread. The audit outcome
    // stays in audit_ for the test to take.
    json reload(const std::string& text) {
        write_file(dir_ / "config.yaml", text);
        return DataApi::reload_config(state_, &audit_).body;
    }

    // The connector section with one secret and one poll interval, plus
    // further lines of the section.
    static std::string file(const std::string& secret = "s1", const std::string& poll = "1000",
                            const std::string& more = "") {
        // `more` is appended as it stands: lines indented by two spaces join the connector
        // section, while unindented ones open a new section. It needs its own line ends.
        return "connector:\n  name: line-7\n  push_endpoint: https://push.example.com/in\n  hmac_secret: " + secret +
               "\n  poll_interval_ms: " + poll + "\n" + more;
    }
    static inline const std::string kStart = file("s1", "1000", "");
    TempDir dir_;
    ApiStateData state_;
    AuditCtx audit_;
};

TEST_F(ReloadTest, ReportsWhatItAppliedAndWhatWaitsForARestart) {
    struct Case {
        const char* name;
        std::string file;
        json applied;
        json restart;
        const char* connector;
    };
    const std::vector<Case> cases = {
        {"unchanged", kStart, json::array(), json::array(), "line-7"},
        {"secret", file("s2"), {"push endpoint / secret / batch"}, json::array(), "line-7"},
        {"name",
         "connector:\n  name: line-8\n  push_endpoint: https://push.example.com/in\n  hmac_secret: s1\n"
         "  poll_interval_ms: 1000\n",
         {"push endpoint / secret / batch"},
         json::array(),
         "line-8"},
        {"poll and deadline",
         file("s1", "500", "  adapter_read_timeout_ms: 900\n"),
         {"poll_interval_ms", "adapter_read_timeout_ms"},
         json::array(),
         "line-7"},
        {"restart only",
         file("s1", "1000", "  bind_addr: 127.0.0.2\n  health_check_port: 3999\n  push_queue:\n    enabled: true\n"),
         json::array(),
         {"push_queue", "bind_addr", "health_check_port"},
         "line-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again by hand for each row, because applied values become the base of the next
        // comparison. Without it the poll row, which follows the rename to line-8, would report
        // the push group as well.
        SetUp();
        const json reply = reload(c.file);
        EXPECT_EQ(reply, json({{"status", "ok"},
                               {"connector", c.connector},
                               {"applied", c.applied},
                               {"restart_required", c.restart}}));
        auto [detail, error] = audit_.take();
        // The audit record carries the same two lists as the reply, without the status and the
        // connector name.
        EXPECT_EQ(detail, json({{"applied", c.applied}, {"restart_required", c.restart}}));
        EXPECT_FALSE(error);
    }
}

TEST_F(ReloadTest, AppliedValuesBecomeTheBaseRestartOnlyOnesAreReportedAgain) {
    reload(file("s1", "500", "  bind_addr: 127.0.0.2\n"));
    EXPECT_EQ(state_.config->connector.poll_interval_ms, 500U);
    // The start file sets no bind_addr, so this is the default, still stored although the file now
    // asks for 127.0.0.2.
    EXPECT_EQ(state_.config->connector.bind_addr, "127.0.0.1");
    // The same text a second time: 500 now equals the stored interval and is not applied again,
    // while bind_addr still differs.
    const json again = reload(file("s1", "500", "  bind_addr: 127.0.0.2\n"));
    ASSERT_EQ(again["status"], "ok") << again;
    EXPECT_EQ(again["applied"], json::array());
    EXPECT_EQ(again["restart_required"], json({"bind_addr"}));
}

TEST_F(ReloadTest, AFailedReloadChangesNothingAndAGoodOneInstalls) {
    // Sets known rules first, so that the snapshots below can show whether a reload replaced them.
    privacy::set_privacy_rules({});
    const auto providers = secrets::current_secret_providers();
    const auto rules = privacy::privacy_rules();
    const auto before = state_.config;
    // The first text fails as YAML. The second parses but has a push endpoint without hmac_secret;
    // its secrets and privacy sections are valid bait that must not be installed when the load as
    // a whole fails.
    const std::vector<std::string> bad = {
        "connector:\n  name: [unclosed\n",
        "connector:\n  name: line-7\n  push_endpoint: https://push.example.com/in\n"
        "secrets:\n  cache_ttl_secs: 9\nprivacy:\n  mask: [token]\n",
    };
    for (const auto& file : bad) {
        const json reply = reload(file);
        EXPECT_EQ(reply["status"], "error") << reply;
        EXPECT_EQ(reply.size(), 2U);
        ASSERT_TRUE(reply["message"].is_string());
        auto [detail, error] = audit_.take();
        EXPECT_EQ(error, reply["message"].get<std::string>());
        // Compares shared pointers, so even an equal copy put in place of the configuration would
        // fail.
        EXPECT_EQ(state_.config, before);
        EXPECT_EQ(secrets::current_secret_providers(), providers);
        EXPECT_EQ(privacy::privacy_rules(), rules);
    }
    // The same two sections in an acceptable file do take effect, which shows that the checks
    // above could have noticed an installation.
    const json good = reload(kStart + "secrets:\n  cache_ttl_secs: 9\nprivacy:\n  mask: [token]\n");
    EXPECT_EQ(good["status"], "ok");
    EXPECT_NE(secrets::current_secret_providers(), providers);
    EXPECT_EQ(privacy::privacy_rules()->field_patterns.size(), 1U);
}

// Two reloads at once: the one that read the file first does not apply
// last, putting back the secret the later one rotated. The file is a pipe
// for the first, so that its read is still under way when the second runs.
TEST_F(ReloadTest, AReloadThatReadTheFileFirstDoesNotApplyLast) {
    const auto path = dir_ / "config.yaml";
    // mkfifo fails on a path that exists, so the file written by SetUp has to go first.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Passes no audit, so the two threads do not share audit_.
    std::thread first([&] { DataApi::reload_config(state_, nullptr); });
    // Opening the pipe to write waits for the first reload to open it.
    const int pipe = ::open(path.c_str(), O_WRONLY);
    // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the process.
    EXPECT_GE(pipe, 0);
    write_file(dir_ / "next.yaml", file("rotated", "3000"));
    // The rename puts a regular file at the path while the first reload keeps its open pipe, so
    // the second reload would read "rotated" and 3000 without waiting for the pipe.
    std::filesystem::rename(dir_ / "next.yaml", path);
    auto second = std::async(std::launch::async, [&] { DataApi::reload_config(state_, nullptr); });
    // Given time to finish first, as it would without waiting its turn;
    // waiting for the first, it passes whatever the time.
    (void)second.wait_for(std::chrono::milliseconds(300));
    const std::string before = file("old", "2000");
    // The first reload gets the older text only now. Closing the pipe afterwards gives it the end
    // of file it needs to finish reading.
    EXPECT_EQ(::write(pipe, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    ::close(pipe);
    // Both reloads must be over before the state is read below without its lock. Had the first
    // applied last, "old" and 2000 would be left there.
    first.join();
    second.get();
    EXPECT_EQ(state_.config->connector.hmac_secret, "rotated");
    EXPECT_EQ(state_.config->connector.poll_interval_ms, 3000u);
}

TEST_F(ReloadTest, AFailedReloadNamesTheKeyItRefused) {
    // The rows fail at different stages: a value of the wrong type, an unusable entry under vars,
    // and a check after loading. Only the start of each message is compared, so the wording after
    // it may change.
    const struct {
        std::string file;
        std::string message;  // the start of the reply's message
    } cases[] = {
        {file("s1", "fast"), "connector.poll_interval_ms: invalid type: string \"fast\""},
        {"connector:\n  name: line-7\nvars:\n  answer: [1]\n", "vars.answer: "},
        // A check of the loaded values names its key in its own words.
        {"connector:\n  name: line-7\n  push_endpoint: https://push.example.com/in\n",
         "connector.hmac_secret is required"},
    };
    for (const auto& c : cases) {
        const json reply = reload(c.file);
        EXPECT_EQ(reply["status"], "error") << reply;
        const auto message = reply["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        // The audit must record the same full text that the caller received.
        EXPECT_EQ(audit_.take().second, message);
    }
}

}  // namespace
}  // namespace kelm::api::routes
