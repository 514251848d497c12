#include "storage/helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <sstream>

#include <sqlite3.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace kelm::storage {
namespace {

TEST(NonBlank, KeepsTextsWithContentUntrimmed) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n ", std::nullopt},
        {"\u00a0\u3000", std::nullopt},
        {"  0.0.0.0:8080 \n", "  0.0.0.0:8080 \n"},
        {"x", "x"},
        {"\u200b", "\u200b"},  // a zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(non_blank(c.text), c.expected) << c.text.value_or("<absent>");
}

TEST(ParenDetail, WrapsPresentTexts) {
    EXPECT_EQ(paren_detail(std::nullopt), std::nullopt);
    EXPECT_EQ(paren_detail(""), " ()");
    EXPECT_EQ(paren_detail("bad client (id)"), " (bad client (id))");
    EXPECT_EQ(fmt::format("the identity provider returned an error: {}{}", "access_denied",
                          paren_detail("user said no").value_or("")),
              "the identity provider returned an error: access_denied (user said no)");
}

TEST(PiFeatureMissing, Message) {
    const Error error = pi_feature_missing();
    EXPECT_EQ(error.message, "adapters.pi is enabled but this build lacks the `pi` feature");
    EXPECT_EQ(error.message.size(), 60u);
}

TEST(CheckColumnName, LengthControlsAndSurroundingSpace) {
    const std::string letters64(64, 'a');
    std::string two_byte64;
    for (int i = 0; i < 64; ++i) two_byte64 += "\u00e9";
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"plant", true},
        {"plant line", true},
        {letters64, true},
        {letters64 + "a", false},
        {two_byte64, true},
        {two_byte64 + "\u00e9", false},
        {"", false},
        {" plant", false},
        {"plant ", false},
        {"plant\u3000", false},
        {"pl\tant", false},
        {"\t", false},
        {"pl\x7f"
         "ant",
         false},
        {"pl\u0085ant", false},  // a C1 control character
        {"pl\u00a0ant", true},   // white space inside is allowed
        {"\u00a0plant", false},
    };
    for (const auto& c : cases) {
        const auto result = check_column_name(c.name);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        if (!c.ok && !result) {
            EXPECT_EQ(result.error().message, "column name '" + c.name +
                                                  "' must be 1-64 characters without surrounding spaces or control "
                                                  "characters");
        }
    }
}

class PushQueueCountsTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("kelm_helpers_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
        std::filesystem::remove(path_);
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_close(db_);
        std::filesystem::remove(path_);
    }
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

TEST_F(PushQueueCountsTest, EmptyTablesGiveZeros) {
    exec("CREATE TABLE push_queue (id INTEGER PRIMARY KEY, pending INTEGER NOT NULL, len INTEGER NOT NULL)");
    exec("CREATE TABLE push_dead (id INTEGER PRIMARY KEY)");
    EXPECT_EQ(count_push_queue_rows(db_), (PushQueueCounts{0, 0, 0}));
    EXPECT_EQ(count_push_dead_rows(db_), 0);
}

TEST_F(PushQueueCountsTest, CountsRowsByPendingAndSumsLengths) {
    exec("CREATE TABLE push_queue (id INTEGER PRIMARY KEY, pending INTEGER NOT NULL, len INTEGER NOT NULL)");
    exec("CREATE TABLE push_dead (id INTEGER PRIMARY KEY)");
    exec("INSERT INTO push_queue (pending, len) VALUES (0, 10), (0, 20), (1, 5), (2, 7)");
    exec("INSERT INTO push_dead DEFAULT VALUES");
    exec("INSERT INTO push_dead DEFAULT VALUES");
    EXPECT_EQ(count_push_queue_rows(db_), (PushQueueCounts{2, 1, 42}));
    EXPECT_EQ(count_push_dead_rows(db_), 2);
}

TEST_F(PushQueueCountsTest, MissingTablesAreDatabaseErrors) {
    const auto queue = count_push_queue_rows(db_);
    ASSERT_FALSE(queue.has_value());
    EXPECT_EQ(queue.error().message, "no such table: push_queue");
    const auto dead = count_push_dead_rows(db_);
    ASSERT_FALSE(dead.has_value());
    EXPECT_EQ(dead.error().message, "no such table: push_dead");
}

TEST(VarNamesOf, YieldsValidNamesInOrder) {
    const std::vector<std::string> texts = {
        "var:gate", " var: line_1 ", "VAR:upper",     "var:1st",    "var:has space", "var:",
        "literal",  "var:gate",      "\tvar:\ta.b-c", "x var:late", "var:_ok",
    };
    std::vector<std::string> names;
    for (auto&& name : var_names_of(texts)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"gate", "line_1", "gate", "a.b-c", "_ok"}));
}

TEST(VarNamesOf, ReadsLazilyFromSinglePassInput) {
    std::istringstream words("var:a skip var:b var:c");
    auto names = var_names_of(std::ranges::istream_view<std::string>(words));
    auto it = names.begin();
    ASSERT_NE(it, names.end());
    EXPECT_EQ(*it, "a");
    // Only what was consumed so far has been read.
    std::string rest;
    std::getline(words, rest);
    EXPECT_EQ(rest, " skip var:b var:c");
}

TEST(VarNamesOf, NameLengthFollowsTheIdentifierRule) {
    const std::vector<std::string> texts = {"var:" + std::string(64, 'v'), "var:" + std::string(65, 'v')};
    std::vector<std::string> names;
    for (auto&& name : var_names_of(texts)) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{std::string(64, 'v')});
}

}  // namespace
}  // namespace kelm::storage
