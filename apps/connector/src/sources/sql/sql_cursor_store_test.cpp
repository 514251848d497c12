#include "sources/sql/sql_cursor_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"

namespace kelm::sources::sql {
namespace {

namespace fs = std::filesystem;

class CursorStoreTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelm-cursors-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        set_adapters_data_dir(dir_);
    }
    void TearDown() override {
        set_adapters_data_dir(".");
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path doc() const { return dir_ / "cursors.json"; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put(const fs::path& p, std::string_view content) {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    fs::path dir_;
};

TEST_F(CursorStoreTest, FirstSaveCreatesTheDocumentAndKeepsOtherKeys) {
    EXPECT_EQ(load_sql_cursor("postgres:a"), std::nullopt);
    save_sql_cursor("postgres:a", "5");
    EXPECT_EQ(read(doc()), R"({"postgres:a":"5"})");
    save_sql_cursor("clickhouse:a", "2024-01-01 00:00:00");
    save_sql_cursor("postgres:a", "7");
    EXPECT_EQ(load_sql_cursors(), (CursorMap{{"clickhouse:a", "2024-01-01 00:00:00"}, {"postgres:a", "7"}}));
    EXPECT_EQ(load_sql_cursor("postgres:a"), "7");
    EXPECT_FALSE(fs::exists(dir_ / "cursors.json.bak"));
}

TEST_F(CursorStoreTest, PathFollowsTheRecordedDirectory) {
    EXPECT_EQ(cursor_file_path(), dir_ / "cursors.json");
    set_adapters_data_dir(".");
    EXPECT_EQ(cursor_file_path(), fs::path(".") / "cursors.json");
}

// Every malformed document counts as empty; loading it through the store
// moves it aside with a warning, and the next save keeps the old content
// there instead of erasing every other cursor.
TEST_F(CursorStoreTest, MalformedDocumentsAreEmptyAndMovedAside) {
    const std::vector<std::string> bad = {
        R"({"postgres:a":5})",             // a value that is no string
        R"({"postgres:a":"5"}{"x":"1"})",  // two objects
        R"(["postgres:a"])",               // not an object
        R"({"postgres:a":"5")",            // cut off
        "{\"postgres:a\":\"\xff\"}",       // not UTF-8
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        fs::remove(dir_ / "cursors.json.corrupt");
        put(doc(), text);
        EXPECT_TRUE(load_sql_cursors().empty());
        EXPECT_TRUE(fs::exists(doc())) << "a plain load leaves the file alone";
        core::test_support::LogCapture log("kelm_loom::adapters::cursor");
        EXPECT_EQ(load_sql_cursor("postgres:a"), std::nullopt);
        EXPECT_FALSE(fs::exists(doc()));
        EXPECT_EQ(read(dir_ / "cursors.json.corrupt"), text);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "warning: cursor document " + doc().string() + " is unreadable; moved it to " +
                                      doc().string() + ".corrupt and every query starts from its beginning");
    }
}

TEST_F(CursorStoreTest, SaveOverACorruptDocumentKeepsItAside) {
    put(doc(), "{\"postgres:a\":\"5\",");
    save_sql_cursor("postgres:b", "9");
    EXPECT_EQ(read(doc()), R"({"postgres:b":"9"})");
    EXPECT_EQ(read(dir_ / "cursors.json.corrupt"), "{\"postgres:a\":\"5\",");
}

TEST_F(CursorStoreTest, LaterDuplicateMemberWins) {
    put(doc(), R"( {"k":"1","k":"2"} )");
    EXPECT_EQ(load_sql_cursor("k"), "2");
}

TEST_F(CursorStoreTest, UnwritableDirectoryLogsAndKeepsTheDocument) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    save_sql_cursor("postgres:a", "5");
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    core::test_support::LogCapture log("kelm_loom::adapters::cursor");
    save_sql_cursor("postgres:a", "6");
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(read(doc()), R"({"postgres:a":"5"})");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warning: failed to persist cursor postgres:a to " + doc().string());
}

TEST_F(CursorStoreTest, DirectoryBehindAFileLogsAndWritesNothing) {
    put(dir_ / "plain", "x");
    set_adapters_data_dir(dir_ / "plain" / "state");
    const auto path = (dir_ / "plain" / "state" / "cursors.json").string();
    core::test_support::LogCapture log("kelm_loom::adapters::cursor");
    save_sql_cursor("clickhouse:a", "5");
    EXPECT_EQ(load_sql_cursor("clickhouse:a"), std::nullopt);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warning: failed to persist cursor clickhouse:a to " + path);
    EXPECT_EQ(read(dir_ / "plain"), "x");
}

TEST_F(CursorStoreTest, ConcurrentSavesOfDifferentKeysAllSurvive) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            for (int n = 0; n < 20; ++n) save_sql_cursor("postgres:q" + std::to_string(i), std::to_string(n));
        });
    }
    for (auto& t : threads) t.join();
    const auto all = load_sql_cursors();
    ASSERT_EQ(all.size(), 8u);
    for (const auto& [key, value] : all) EXPECT_EQ(value, "19") << key;
}

}  // namespace
}  // namespace kelm::sources::sql
