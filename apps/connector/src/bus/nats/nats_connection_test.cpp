#include "bus/nats/nats_connection.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log_capture_test_support.hpp"

namespace kelm::bus {
namespace {

namespace fs = std::filesystem;

class CredsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelm-nats-creds-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& text) {
        const auto path = (dir_ / "user.creds").string();
        std::ofstream(path) << text;
        return path;
    }
    fs::path dir_;
};

constexpr const char* kJwt =
    "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.sig\n------END NATS USER JWT------\n";
constexpr const char* kSeed =
    "-----BEGIN USER NKEY SEED-----\nSUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTC4\n"
    "------END USER NKEY SEED------\n";

TEST_F(CredsFile, MissingPartsNameWhatIsMissing) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "cannot parse user JWT from the credentials file"},
        {std::string(kSeed), "cannot parse user JWT from the credentials file"},
        {std::string(kJwt), "cannot parse nkey from the credentials file"},
        {std::string(kJwt) + "-----BEGIN USER NKEY SEED-----\n\n------END USER NKEY SEED------\n",
         "cannot parse nkey from the credentials file"},
    };
    for (const auto& c : cases) {
        auto checked = check_creds_file(write(c.text));
        ASSERT_FALSE(checked) << c.text;
        EXPECT_EQ(checked.error().message, c.message);
    }
    EXPECT_TRUE(check_creds_file(write(std::string(kJwt) + "\n" + kSeed)));
}

TEST_F(CredsFile, MissingFileIsNamedTwiceAndLoggedWithItsPath) {
    const std::string path = (dir_ / "absent.creds").string();
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    auto client = connect_nats({.url = "nats://user:pw@127.0.0.1:1", .name = "kelm-loom-sink", .creds_file = path});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message,
              "Failed to read NATS creds " + path + ": loading creds file '" + path + "': No such file or directory");
    ASSERT_EQ(log.lines().size(), 1U);
    // The password of the address never reaches the log.
    EXPECT_EQ(log.lines()[0].find("pw"), std::string::npos) << log.lines()[0];
    EXPECT_EQ(log.lines()[0].rfind("info: Connecting to NATS nats://", 0), 0U) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(" with creds " + path), std::string::npos);
}

// A credentials file that never finishes reading (a pipe nobody writes, a
// mount that hangs) is given up on at its limit.
TEST_F(CredsFile, AReadThatNeverEndsTimesOut) {
    const std::string path = (dir_ / "pipe.creds").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto client = connect_nats({.url = "nats://127.0.0.1:1",
                                .name = "kelm-loom-sink",
                                .creds_file = path,
                                .creds_limit = std::chrono::milliseconds(200)});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, "Reading NATS creds " + path + " timed out");
    // Lets the abandoned reader end.
    std::ofstream(path) << "";
}

// The client's own text of why the address is unusable, which it keeps on
// the thread that tried it.
TEST(ConnectNats, UnusableAddressFailsWithoutCredentials) {
    const struct {
        const char* url;
        const char* detail;
    } cases[] = {
        {"", "NATS connect failed (): "},
        {"nats://127.0.0.1:notaport", "invalid port 'notaport'"},
    };
    for (const auto& c : cases) {
        core::test_support::LogCapture log("kelm_loom::adapters::nats");
        auto client = connect_nats({.url = c.url, .name = "kelm-loom-ingest"});
        ASSERT_FALSE(client) << c.url;
        EXPECT_EQ(client.error().message.rfind(fmt::format("NATS connect failed ({}): ", c.url), 0), 0U)
            << client.error().message;
        EXPECT_NE(client.error().message.find(c.detail), std::string::npos) << client.error().message;
        ASSERT_EQ(log.lines().size(), 1U);
        EXPECT_EQ(log.lines()[0], fmt::format("info: Connecting to NATS {}", c.url));
    }
}

// A password in the address never reaches the log, in whatever form the
// client takes the address.
TEST(ConnectNats, CredentialsInTheAddressNeverShowInTheLog) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"nats://svc:S3cret@host:4222", "nats://***@host:4222"},
        {"svc:S3cret@host:4222", "***@host:4222"},
        {"nats://svc:S3cret@a:4222,nats://svc:S3cret@b:4222", "nats://***@a:4222,nats://***@b:4222"},
        {"svc:S3cret@a:4222, nats://b:4222", "***@a:4222, nats://b:4222"},
        {"host:4222", "host:4222"},
        {"nats://svc:S3,cret@host:4222", "nats://***@host:4222"},
        {"a:4222,svc:S3cret@b:4222", "***@b:4222"},
        // The client takes the user information to the last "@", escapes undecoded.
        {"svc:S3/cret@host:4222", "***@host:4222"},
        {"nats://svc:p@q/r@host:4222", "nats://***@host:4222"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shown_nats_url(c.url), c.shown);
        core::test_support::LogCapture log("kelm_loom::adapters::nats");
        NatsConnectOptions options{.url = c.url, .name = "kelm-loom-sink"};
        options.start = [](natsConnection**, natsOptions*) { return NATS_NOT_YET_CONNECTED; };
        (void)connect_nats(options);
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    }
}

// The client's start is waited for at most its limit: a first attempt held
// (a name that never resolves) gives the time-out, and a start that failed
// its first attempt still gives a client that goes on in the background.
TEST(ConnectNats, TheStartIsWaitedForAtMostItsLimit) {
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    const struct {
        const char* name;
        std::function<natsStatus(natsConnection**, natsOptions*)> start;
        std::string error;  // empty: a client
    } cases[] = {
        {"held", [released](natsConnection**, natsOptions*) { released.wait(); return NATS_TIMEOUT; },
         "NATS connect to nats://cnc:4222 timed out"},
        {"not yet connected", [](natsConnection**, natsOptions*) { return NATS_NOT_YET_CONNECTED; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NatsConnectOptions options{.url = "nats://cnc:4222", .name = "kelm-loom-sink"};
        options.start = c.start;
        options.start_limit = std::chrono::milliseconds(200);
        auto client = connect_nats(options);
        EXPECT_EQ(client ? std::string() : client.error().message, c.error);
    }
    let_go.set_value();
}

TEST(RunStep, LabelsTheErrorAndTheExpiry) {
    std::int64_t seen = 0;
    EXPECT_TRUE(run_step("ensure ingest stream", 10, [&](std::int64_t ms) {
        seen = ms;
        return NATS_OK;
    }));
    EXPECT_EQ(seen, 10000);
    auto expired = run_step("create consumer", 10, [](std::int64_t) { return NATS_TIMEOUT; });
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message, "create consumer: timed out after 10s");
    auto refused = run_step("open message stream", 10, [](std::int64_t) { return NATS_NOT_FOUND; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("open message stream: ", 0), 0U);
}

}  // namespace
}  // namespace kelm::bus
