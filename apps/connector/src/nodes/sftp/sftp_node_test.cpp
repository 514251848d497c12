#include "nodes/sftp/sftp_node.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/sftp/sftp_node_test_support.hpp"
#include "secrets/secret_registry.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using secrets::testing::TempDir;

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    TempDir dir;
    testing::NodeRunner runner{dir.path()};
    fs::path mock() const { return dir / "mock" / "sftp" / "up"; }
    SftpNode node(SftpNodeSpec spec = mock_spec(), bool overwrite = false) const {
        return SftpNode(std::move(spec), RecordsFormat::json, overwrite, runner.shared());
    }
};

TEST_F(SftpNodeMock, UploadsOneFileAndAddsTheResult) {
    auto ran = runner.run(node(), json{{"id", 7}, {"plant", "north"}, {"_meta", 1}});
    ASSERT_TRUE(ran.frame) << ran.message;
    EXPECT_EQ(text_of(mock() / "out/north/order-7.json"), R"({"id":7,"plant":"north"})");
    EXPECT_EQ(ran.frame->value.get()["sftp_result"],
              (json{{"path", "/out/north/order-7.json"}, {"bytes", 24}, {"rows", 1}, {"mock", true}}));
    EXPECT_EQ(ran.trace, "uploaded /out/north/order-7.json (24 bytes, 1 row(s))");

    // An existing file stays unless the node overwrites.
    auto again = runner.run(node(), json{{"id", 7}, {"plant", "north"}, {"x", 1}});
    EXPECT_FALSE(again.retry);
    EXPECT_EQ(again.message,
              "sftp node 'up': /out/north/order-7.json already exists on the server (set on_exists: "
              "\"overwrite\" to replace it)");
    EXPECT_EQ(again.trace, again.message);
    EXPECT_EQ(text_of(mock() / "out/north/order-7.json"), R"({"id":7,"plant":"north"})");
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
    EXPECT_EQ(listed.frame->value.get(), json::array({1, 2}));
}

TEST_F(SftpNodeMock, NamesAndFoldersAreCheckedBeforeAnythingIsOpened) {
    struct Case {
        std::string filename, dir;
        json record;
        std::string message;
    };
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
        EXPECT_FALSE(ran.retry);
        EXPECT_EQ(ran.message, c.message);
    }
    EXPECT_FALSE(fs::exists(mock()));
    // A name with spaces at its ends and a folder with ".." inside a name pass.
    auto spec = mock_spec();
    spec.filename = " a.json";
    spec.dir = "a/..b";
    auto ran = runner.run(node(spec), json::object());
    ASSERT_TRUE(ran.frame) << ran.message;
    EXPECT_TRUE(fs::exists(mock() / "a/..b/ a.json"));
}

TEST_F(SftpNodeMock, ADryRunRecordsWhatItWouldWriteAndMasksSecrets) {
    secrets::register_secret_value("plant-secret-42");
    records::TestRecorder recorder;
    auto spec = mock_spec();
    spec.sftp.mock = false;
    auto ran = runner.run(node(spec), json{{"id", 1}, {"plant", "plant-secret-42"}, {"text", std::string(2500, 'x')}},
                          &recorder);
    ASSERT_TRUE(ran.frame) << ran.message;
    EXPECT_FALSE(ran.frame->value.get().contains("sftp_result"));
    EXPECT_EQ(ran.trace, "dry run: would upload /out/***/order-1.json (not sent; frame passed through unchanged)");
    const auto effects = recorder.sink_effects();
    ASSERT_EQ(effects.size(), 1u);
    const json& effect = effects[0].record;
    EXPECT_EQ(effect["host"], "partner.example");
    EXPECT_EQ(effect["result"]["path"], "/out/***/order-1.json");
    // The first 2000 characters, the secret among them masked.
    EXPECT_EQ(effect["preview"].get<std::string>().size(), 2000u - 15u + 3u);
    EXPECT_EQ(effect["preview"].get<std::string>().find("plant-secret-42"), std::string::npos);
    EXPECT_FALSE(fs::exists(mock()));

    // A real upload keeps the value in what it writes and masks what it shows.
    auto real = runner.run(node(), json{{"id", 2}, {"plant", "plant-secret-42"}});
    ASSERT_TRUE(real.frame) << real.message;
    EXPECT_TRUE(fs::exists(mock() / "out/plant-secret-42/order-2.json"));
    EXPECT_EQ(real.frame->value.get()["sftp_result"]["path"], "/out/***/order-2.json");
    EXPECT_EQ(real.trace, "uploaded /out/***/order-2.json (34 bytes, 1 row(s))");
    secrets::unregister_secret_value("plant-secret-42");
}

TEST_F(SftpNodeMock, ContentAndOpenFailures) {
    auto spec = mock_spec();
    spec.records = "items";
    auto missing = runner.run(node(spec), json{{"id", 1}, {"plant", "p"}});
    EXPECT_EQ(missing.message, "sftp node 'up': `records` path 'items' is not in the record");
    testing::NodeRunner no_data(std::nullopt);
    SftpNode unplaced(mock_spec(), RecordsFormat::json, false, no_data.shared());
    auto open = no_data.run(unplaced, json{{"id", 1}, {"plant", "p"}});
    EXPECT_FALSE(open.retry);
    EXPECT_EQ(open.message, "sftp node 'up': mock sftp needs a data directory");
}

TEST(SftpNodeDeadline, TheConnectionLimitPlusThirtySeconds) {
    testing::NodeRunner runner(std::nullopt);
    for (auto [timeout, deadline] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {std::nullopt, 50}, {0, 31}, {20, 50}, {10000, 630}}) {
        auto spec = mock_spec();
        spec.sftp.timeout_secs = timeout;
        EXPECT_EQ(SftpNode(spec, RecordsFormat::json, false, runner.shared()).deadline_secs(), deadline);
    }
}

TEST(SftpErrorIsTransient, TheSevenWordsInAnyCase) {
    for (const char* text : {"Timed out", "socket TIMEOUT", "Connection lost", "channel closed", "reset by peer",
                             "unexpected EOF", "Broken pipe"})
        EXPECT_TRUE(sftp_error_is_transient(text)) << text;
    EXPECT_FALSE(sftp_error_is_transient("SFTP server: Permission denied"));
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
