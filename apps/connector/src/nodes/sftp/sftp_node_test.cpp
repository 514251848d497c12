/*
 * Runs the sftp node on single records and checks the file, the outgoing record, the trace and the
 * retry verdict. Most tests use the mock store, a folder in a temporary directory, so the uploaded
 * bytes can be read from disk. The open tests use loopback sockets that refuse or drop the client,
 * because only such failures may be retried. The other tests cover dry runs, the masking of
 * secrets, the deadline and the words of transient errors.
 */
#include "nodes/sftp/sftp_node.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nodes/sftp/sftp_node_test_support.hpp"
#include "secrets/secret_registry.hpp"
#include "secrets/secrets_test_support.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using secrets::testing::TempDir;

// Binary, so that sizes and contents match the uploaded bytes exactly. A missing file reads as an
// empty string.
std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both the folder and the name are templates, so a record needs `plant` and `id` to land where a
// test expects it. With `mock` set the host is never contacted.
SftpNodeSpec mock_spec() {
    SftpNodeSpec spec;
    spec.id = "up";
    spec.sftp.host = "partner.example";
    spec.sftp.username = "u";
    spec.sftp.mock = true;
    spec.dir = "/out/${plant}";
    spec.filename = "order-${id}.json";
    return spec;
}

class SftpNodeMock : public ::testing::Test {
protected:
    // Declared before the runner, which is built from its path; members are initialized in this
    // order.
    TempDir dir;
    testing::NodeRunner runner{dir.path()};
    // The mock store of this node: the last part is the node id, "up". The node creates it on
    // opening, so its absence shows that nothing was opened.
    fs::path mock() const { return dir / "mock" / "sftp" / "up"; }
    // Overwriting is an argument of its own: the node follows this flag, and the spec's
    // `on_exists` stays unset even when the flag is true.
    SftpNode node(SftpNodeSpec spec = mock_spec(), bool overwrite = false) const {
        return SftpNode(std::move(spec), RecordsFormat::json, overwrite, runner.shared());
    }
};

TEST_F(SftpNodeMock, UploadsOneFileAndAddsTheResult) {
    // `_meta` must not reach the file. What remains, {"id":7,"plant":"north"}, is 24 bytes long,
    // the size the result and the trace report.
    auto ran = runner.run(node(), json{{"id", 7}, {"plant", "north"}, {"_meta", 1}});
    ASSERT_TRUE(ran.frame) << ran.message;
    EXPECT_EQ(text_of(mock() / "out/north/order-7.json"), R"({"id":7,"plant":"north"})");
    EXPECT_EQ(ran.frame->value.get()["sftp_result"],
              (json{{"path", "/out/north/order-7.json"}, {"bytes", 24}, {"rows", 1}, {"mock", true}}));
    EXPECT_EQ(ran.trace, "uploaded /out/north/order-7.json (24 bytes, 1 row(s))");

    // An existing file stays unless the node overwrites.
    auto again = runner.run(node(), json{{"id", 7}, {"plant", "north"}, {"x", 1}});
    // An existing file is a permanent failure, as another delivery would meet the same file.
    EXPECT_FALSE(again.retry);
    EXPECT_EQ(again.message,
              "sftp node 'up': /out/north/order-7.json already exists on the server (set on_exists: "
              "\"overwrite\" to replace it)");
    // On failure the trace repeats the message in full.
    EXPECT_EQ(again.trace, again.message);
    EXPECT_EQ(text_of(mock() / "out/north/order-7.json"), R"({"id":7,"plant":"north"})");
    // The same record through an overwriting node: the new content, with `x`, replaces the old
    // file.
    auto replaced = runner.run(node(mock_spec(), true), json{{"id", 7}, {"plant", "north"}, {"x", 1}});
    ASSERT_TRUE(replaced.frame) << replaced.message;
    EXPECT_EQ(text_of(mock() / "out/north/order-7.json"), R"({"id":7,"plant":"north","x":1})");

    // A record that is not an object is written and goes on as it was.
    auto listed = runner.run(node([] {
                                 auto s = mock_spec();
                                 s.filename = "list.json";
                                 return s;
                             }()),
                             json::array({1, 2}));
    ASSERT_TRUE(listed.frame);
    // An array has no place for an `sftp_result` key, so the record leaves the node unchanged.
    EXPECT_EQ(listed.frame->value.get(), json::array({1, 2}));
}

TEST_F(SftpNodeMock, NamesAndFoldersAreCheckedBeforeAnythingIsOpened) {
    struct Case {
        std::string filename, dir;
        json record;
        std::string message;
    };
    // The rules apply to the expanded text, so a harmless template fails when the record supplies
    // the bad part. A missing field expands to nothing: "${missing}  " becomes two blanks, which
    // count as an empty name. A backslash in a folder is refused with the same message as "..".
    const std::vector<Case> cases = {
        {"${name}",
         "/out",
         {{"name", ".."}},
         "sftp node 'up': file name '..' must be a plain, non-empty file name (no '/', '\\' or '..')"},
        {"${name}",
         "/out",
         {{"name", "a/b"}},
         "sftp node 'up': file name 'a/b' must be a plain, non-empty file name (no '/', '\\' or '..')"},
        {"${name}",
         "/out",
         {{"name", "a\\b"}},
         "sftp node 'up': file name 'a\\b' must be a plain, non-empty file name (no '/', '\\' or '..')"},
        {"${missing}  ", "/out", json::object(),
         "sftp node 'up': file name '  ' must be a plain, non-empty file name (no '/', '\\' or '..')"},
        {"a.json", "a/../b", json::object(), "sftp node 'up': dir 'a/../b' must not contain '..'"},
        {"a.json", "${d}", {{"d", "x\\y"}}, "sftp node 'up': dir 'x\\y' must not contain '..'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto spec = mock_spec();
        spec.filename = c.filename;
        spec.dir = c.dir;
        auto ran = runner.run(node(spec), c.record);
        EXPECT_FALSE(ran.frame);
        // Permanent: the same record would expand to the same name again.
        EXPECT_FALSE(ran.retry);
        EXPECT_EQ(ran.message, c.message);
    }
    // After all the refusals the store still does not exist, so each name was checked before the
    // open.
    EXPECT_FALSE(fs::exists(mock()));
    // A name with spaces at its ends and a folder with ".." inside a name pass.
    auto spec = mock_spec();
    // Blanks around a name are kept, not trimmed: the file on disk starts with a space.
    spec.filename = " a.json";
    // Only a whole ".." segment is refused; "..b" is an ordinary folder name.
    spec.dir = "a/..b";
    auto ran = runner.run(node(spec), json::object());
    ASSERT_TRUE(ran.frame) << ran.message;
    EXPECT_TRUE(fs::exists(mock() / "a/..b/ a.json"));
}

TEST_F(SftpNodeMock, ADryRunRecordsWhatItWouldWriteAndMasksSecrets) {
    // Registered values are replaced by "***" in what the node shows. The last line of the test
    // takes the value out again, so that later tests are not masked by it.
    secrets::register_secret_value("plant-secret-42");
    records::TestRecorder recorder;
    auto spec = mock_spec();
    // Not a mock, so a real run would have to reach the host. The recorder passed below makes it a
    // dry run, which succeeds without any connection.
    spec.sftp.mock = false;
    auto ran = runner.run(node(spec), json{{"id", 1}, {"plant", "plant-secret-42"}, {"text", std::string(2500, 'x')}},
                          &recorder);
    ASSERT_TRUE(ran.frame) << ran.message;
    // A dry run adds no result, since nothing was uploaded.
    EXPECT_FALSE(ran.frame->value.get().contains("sftp_result"));
    EXPECT_EQ(ran.trace, "dry run: would upload /out/***/order-1.json (not sent; frame passed through unchanged)");
    const auto effects = recorder.sink_effects();
    ASSERT_EQ(effects.size(), 1u);
    const json& effect = effects[0].record;
    EXPECT_EQ(effect["host"], "partner.example");
    EXPECT_EQ(effect["result"]["path"], "/out/***/order-1.json");
    // The first 2000 characters of the masked text.
    EXPECT_EQ(effect["preview"].get<std::string>().size(), 2000u);
    EXPECT_EQ(effect["preview"].get<std::string>().find("plant-secret-42"), std::string::npos);
    EXPECT_FALSE(fs::exists(mock()));

    // A secret the cut runs through shows none of itself.
    auto text = mock_spec();
    text.sftp.mock = false;
    text.format = "text";
    text.content = "body";
    // The secret has 15 characters and the preview ends at 2000. At 100 it lies wholly inside; at
    // 1990 and 1999 the cut runs through it. Cutting before masking would leave "plant-secr" at
    // offset 1990, which no longer matches the registered value and would be shown.
    for (const std::size_t offset : {100u, 1990u, 1999u}) {
        SCOPED_TRACE(offset);
        records::TestRecorder previews;
        const std::string body = std::string(offset, 'x') + "plant-secret-42" + std::string(100, 'y');
        const SftpNode texts(text, RecordsFormat::text, false, runner.shared());
        auto previewed = runner.run(texts, json{{"id", 3}, {"plant", "p"}, {"body", body}}, &previews);
        ASSERT_TRUE(previewed.frame) << previewed.message;
        ASSERT_EQ(previews.sink_effects().size(), 1u);
        const std::string preview = previews.sink_effects()[0].record["preview"].get<std::string>();
        // The mask takes 3 characters in place of 15. Offset 100 gives 100 + 3 + 100 = 203; offset
        // 1990 gives 2093, cut to 2000.
        EXPECT_EQ(preview.size(), std::min<std::size_t>(2000, offset + 3 + 100));
        EXPECT_EQ(preview.find("plan"), std::string::npos) << preview.substr(offset);
    }

    // A real upload keeps the value in what it writes and masks what it shows.
    auto real = runner.run(node(), json{{"id", 2}, {"plant", "plant-secret-42"}});
    ASSERT_TRUE(real.frame) << real.message;
    // The folder on disk has the real value. Masking is for display only and must not change where
    // the file goes.
    EXPECT_TRUE(fs::exists(mock() / "out/plant-secret-42/order-2.json"));
    EXPECT_EQ(real.frame->value.get()["sftp_result"]["path"], "/out/***/order-2.json");
    // 34 bytes is the size with the real value in the file; with "***" in its place it would be
    // 22.
    EXPECT_EQ(real.trace, "uploaded /out/***/order-2.json (34 bytes, 1 row(s))");
    secrets::unregister_secret_value("plant-secret-42");
}

// Two failures from different stages: the record lacks the array `records` points to, and the
// store cannot be opened. Neither is worth another delivery.
TEST_F(SftpNodeMock, ContentAndOpenFailures) {
    auto spec = mock_spec();
    spec.records = "items";
    auto missing = runner.run(node(spec), json{{"id", 1}, {"plant", "p"}});
    EXPECT_EQ(missing.message, "sftp node 'up': `records` path 'items' is not in the record");
    // A mocked node without a data directory has no place for its folder, so the open fails
    // instead of falling back to a real connection.
    testing::NodeRunner no_data(std::nullopt);
    SftpNode unplaced(mock_spec(), RecordsFormat::json, false, no_data.shared());
    auto open = no_data.run(unplaced, json{{"id", 1}, {"plant", "p"}});
    EXPECT_FALSE(open.retry);
    EXPECT_EQ(open.message, "sftp node 'up': mock sftp needs a data directory");
}

// A loopback port of the test's own. Bound only, it refuses connections;
// listening, it takes one and ends it before the SSH banner, as a server
// going down does.
class LoopbackPeer {
public:
    // Either way the client fails before any SSH exchange: `refuse` at the TCP connect, `hang_up`
    // right after it.
    enum class Answer { refuse, hang_up };
    explicit LoopbackPeer(Answer answer) : socket_({.listen = answer == Answer::hang_up}) {
        // A refusing peer needs no thread, as the system turns the client away. Port 0 means the
        // socket could not be set up; the test asserts on it.
        if (answer == Answer::refuse || socket_.port() == 0) return;
        thread_ = std::thread([this] {
            // The wait is bounded, so a client that never comes cannot hang the test.
            const int taken = socket_.accept_within(std::chrono::seconds(10));
            // Nobody called in time, or the destructor shut the listener down.
            if (taken < 0) return;
            // What the client sent is read before the close, so that it sees
            // the connection end rather than a reset.
            ::shutdown(taken, SHUT_WR);
            char buf[256];
            pollfd more{taken, POLLIN, 0};
            // Ends when the client closes, on an error, or after 10 seconds without data.
            while (::poll(&more, 1, 10'000) > 0 && ::recv(taken, buf, sizeof buf, 0) > 0) {
            }
            ::close(taken);
        });
    }
    // The thread holds `this`, so the object must stay where it was made.
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    // The order matters: the shutdown makes a pending accept return, and only then can the join
    // finish without waiting out the 10 seconds. The socket outlives the thread, since members are
    // destroyed after this body.
    ~LoopbackPeer() {
        ::shutdown(socket_.fd(), SHUT_RDWR);  // wakes a listener nobody called
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return socket_.port(); }

private:
    kelm::test_support::LoopbackSocket socket_;
    std::thread thread_;
};

// Whether a store that cannot be opened is retried follows the cause, not
// the words of its message: the host, the user, a reference or a folder may
// well hold "reset", "eof" or "connection".
TEST(SftpNodeOpen, OnlyAPeerThatMayComeBackIsRetried) {
    TempDir dir;
    // A plain file given as the data directory: no folder can be created below it. Its name holds
    // words that would mark a transient error.
    const fs::path not_a_dir = dir / "connection-reset";
    std::ofstream(not_a_dir) << "";
    const LoopbackPeer refusing(LoopbackPeer::Answer::refuse);
    const LoopbackPeer hanging_up(LoopbackPeer::Answer::hang_up);
    ASSERT_NE(refusing.port(), 0);
    ASSERT_NE(hanging_up.port(), 0);
    // Points a spec at a loopback port with everything a real connection needs, so that a failure
    // comes from the peer alone. Neither peer gets as far as showing a host key, so the pin only
    // has to be present. The user name holds "eof" on purpose.
    auto reach = [](std::uint16_t port) {
        return [port](SftpNodeSpec& s) {
            s.sftp.mock = false;
            s.sftp.host = "127.0.0.1";
            s.sftp.port = port;
            s.sftp.username = "eof_batch";
            s.sftp.password = "pw";
            s.sftp.host_key = core::HostKeys("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
            // Keeps the test short should a peer not answer at all.
            s.sftp.timeout_secs = 2;
        };
    };
    auto connect_failed = [](std::uint16_t port) {
        return fmt::format("sftp node 'up': sftp 127.0.0.1:{}: connect failed: ", port);
    };
    struct Case {
        std::string name;
        fs::path data_dir;
        std::function<void(SftpNodeSpec&)> change;
        bool retry;
        std::string message;
        // When set, `message` is only the beginning, as the rest comes from the system or the SSH
        // library and may differ between machines.
        bool client_words = false;  // the client's own text follows `message`
    };
    const std::vector<Case> cases = {
        {"a mock key the folder cannot take", dir.path(), [](auto& s) { s.sftp.mock_service = "reset-eof/connection"; },
         false, "sftp node 'up': mock sftp key 'reset-eof/connection' must be 1-64 letters, digits, '-', '_' or '.'"},
        {"a mock folder that cannot be made", not_a_dir, [](auto&) {}, false,
         "sftp node 'up': mock sftp directory " + (not_a_dir / "mock" / "sftp" / "up").string() + ": ", true},
        {"a reference that cannot be expanded", dir.path(),
         [](auto& s) {
             s.sftp.mock = false;
             // The variable is not on the allowlist, so the reference is refused whatever the
             // environment holds.
             s.sftp.host = "${SFTP_CONNECTION_RESET_HOST}";
         },
         false,
         "sftp node 'up': environment variable ${SFTP_CONNECTION_RESET_HOST} used by sftp host is not allowed (add it "
         "to transform.executor.http_env_allowlist)"},
        {"a host the allowlist does not admit", dir.path(),
         [](auto& s) {
             s.sftp.mock = false;
             s.sftp.host = "sftp.reset-energy.example";
         },
         false,
         "sftp node 'up': sftp host 'sftp.reset-energy.example' is not in the allowlist "
         "(transform.executor.http_host_allowlist)"},
        {"no pinned host key", dir.path(),
         [&](auto& s) {
             reach(refusing.port())(s);
             // The port would refuse the connection, which is retried in the next case. Getting
             // the permanent pin error instead shows that the pin is required before any
             // connection is tried.
             s.sftp.host_key.reset();
         },
         false, "sftp node 'up': sftp.host_key is required (host key pinning)"},
        {"a port nobody listens on", dir.path(), reach(refusing.port()), true, connect_failed(refusing.port()), true},
        {"a server that hangs up before the handshake", dir.path(), reach(hanging_up.port()), true,
         connect_failed(hanging_up.port()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = mock_spec();
        c.change(spec);
        // A runner per case, since the data directory differs between them.
        testing::NodeRunner runner(c.data_dir);
        const SftpNode node(spec, RecordsFormat::json, false, runner.shared());
        auto ran = runner.run(node, json{{"id", 1}, {"plant", "p"}});
        EXPECT_FALSE(ran.frame);
        // Prints the message on a mismatch, to show which cause got the wrong verdict.
        EXPECT_EQ(ran.retry, c.retry) << ran.message;
        if (c.client_words) {
            EXPECT_TRUE(ran.message.starts_with(c.message)) << ran.message;
        } else {
            EXPECT_EQ(ran.message, c.message);
        }
    }
}

// The limit is clamped to 1..600 before 30 is added: 0 becomes 1 and gives 31, 10000 becomes 600
// and gives 630. An unset limit counts as 20 and gives 50. No record is run, so the missing data
// directory does not matter.
TEST(SftpNodeDeadline, TheConnectionLimitPlusThirtySeconds) {
    testing::NodeRunner runner(std::nullopt);
    for (auto [timeout, deadline] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {std::nullopt, 50}, {0, 31}, {20, 50}, {10000, 630}}) {
        auto spec = mock_spec();
        spec.sftp.timeout_secs = timeout;
        EXPECT_EQ(SftpNode(spec, RecordsFormat::json, false, runner.shared()).deadline_secs(), deadline);
    }
}

// Each text carries a different word, in mixed case, so dropping one word from the list fails
// exactly one of them.
TEST(SftpErrorIsTransient, TheSevenWordsInAnyCase) {
    for (const char* text : {"Timed out", "socket TIMEOUT", "Connection lost", "channel closed", "reset by peer",
                             "unexpected EOF", "Broken pipe"})
        EXPECT_TRUE(sftp_error_is_transient(text)) << text;
    // A refusal by the server is final: it names neither a time-out nor a lost connection.
    EXPECT_FALSE(sftp_error_is_transient("SFTP server: Permission denied"));
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
