/*
 * Pins the mapping file's format and how loading and saving behave when something goes wrong. The
 * reading tests feed text straight to the parser, while the file tests work in a scratch directory
 * made afresh for each test. Failures are brought about by an injected rename error, a directory
 * without write permission and a document that lacks its required member. In the two save failures
 * the old document must still be there byte for byte.
 */
#include "sources/runtime/mapping_table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "core/atomic_file_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::connector {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, with a random number in the name so that parallel runs do not
// meet.
class MappingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelm-mapping-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test may have taken the write permission away, and without it the files inside could
        // not be removed.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of the statement, so the text is on file
        // before the test goes on.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

// Two optional fields are left unset, so the saved text shows both nulls and values.
MappingTable one_entry() {
    MappingTable t;
    t.entries["modbus:press-1:rpm"] = {"A-1", std::nullopt, "p-1", std::nullopt, "rpm"};
    return t;
}

TEST_F(MappingFileTest, LoadsWhatASaveWrote) {
    core::test_support::LogCapture log("kelm_loom::connector");
    // Nothing has been saved yet: a missing file gives an empty table, and the check at the end
    // shows that it logs nothing.
    EXPECT_EQ(load_mapping_table(dir_), MappingTable{});
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", one_entry()), std::nullopt);
    // Compared as a whole text, which fixes the indent, the field order, the written nulls and the
    // absence of a final newline.
    EXPECT_EQ(read("mapping.json"),
              "{\n  \"entries\": {\n    \"modbus:press-1:rpm\": {\n      \"asset_id\": \"A-1\",\n"
              "      \"asset_name\": null,\n      \"parameter_id\": \"p-1\",\n      \"parameter_name\": null,\n"
              "      \"unit\": \"rpm\"\n    }\n  }\n}");
    EXPECT_EQ(load_mapping_table(dir_), one_entry());
    EXPECT_FALSE(fs::exists(dir_ / "mapping.json.tmp"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MappingFileTest, ReadingRules) {
    struct Case {
        const char* text;
        bool loads;
    };
    // Unknown members pass at both levels and a null optional counts as unset. A missing required
    // field, a repeated field, text after the document and empty input are refused.
    const std::vector<Case> cases = {
        {R"( {"entries":{"k":{"asset_id":"A","note":1}},"version":3} )", true},
        {R"({"entries":{"k":{"asset_id":"A","unit":null}}})", true},
        {"{}", false},
        {R"({"entries":{},"entries":{}})", false},
        {R"({"entries":{"k":{"unit":"C"}}})", false},
        {R"({"entries":{"k":{"asset_id":"A","asset_id":"B"}}})", false},
        {R"({"entries":{}} trailing)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_mapping_text(c.text).has_value(), c.loads) << c.text;
}

TEST_F(MappingFileTest, TheRecordsAndTheirRefusals) {
    const MappingEntry only_asset{"A", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const MappingEntry full{"A", "Press", "p", "Speed", "rpm"};
    struct Case {
        const char* text;
        std::optional<MappingTable> table;  // none: refused
        std::string error;                  // the refusal's message
    };
    // Both records can also be written as arrays by position. An entry then needs its five values,
    // with null for an unset one, while the table's array holds just its entries. Keys of the
    // entries map may repeat, unlike the fields of a record.
    const std::vector<Case> cases = {
        {R"({"entries":{"k":{"asset_id":"A"}}})", MappingTable{{{"k", only_asset}}}, ""},
        {R"({"entries":{"k":["A","Press","p","Speed","rpm"]}})", MappingTable{{{"k", full}}}, ""},
        {R"({"entries":{"k":["A",null,null,null,null]}})", MappingTable{{{"k", only_asset}}}, ""},
        {R"([{"k":{"asset_id":"A"}}])", MappingTable{{{"k", only_asset}}}, ""},
        // A key given twice keeps the later entry.
        {R"({"entries":{"k":{"asset_id":"B"},"k":{"asset_id":"A"}}})", MappingTable{{{"k", only_asset}}}, ""},
        {"[]", std::nullopt, "invalid length 0, expected struct MappingTable with 1 element"},
        {R"({"entries":{"k":["A",null]}})", std::nullopt,
         "invalid length 2, expected struct MappingEntry with 5 elements"},
        // Refused too; no wording is promised for it.
        {R"({"entries":{"k":["A",null,null,null,null,null]}})", std::nullopt, ""},
        {"{}", std::nullopt, "missing field `entries`"},
        {R"({"entries":{},"entries":{}})", std::nullopt, "duplicate field `entries`"},
        {R"({"entries":{"k":{"unit":"C"}}})", std::nullopt, "missing field `asset_id`"},
        {R"({"entries":{"k":{"asset_id":null}}})", std::nullopt, "invalid type: null*"},
        {R"({"entries":{"k":{"asset_id":"A","unit":"C","unit":"F"}}})", std::nullopt, "duplicate field `unit`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_mapping_text(c.text);
        if (c.table) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, *c.table);
            continue;
        }
        ASSERT_FALSE(read.has_value());
        const std::string& message = read.error().message;
        // A message ending in `*` may appear anywhere in the error, and others must begin it. The
        // empty message is a prefix of any text, so that case checks the refusal alone.
        if (c.error.ends_with('*'))
            EXPECT_NE(message.find(c.error.substr(0, c.error.size() - 1)), std::string::npos) << message;
        else
            EXPECT_TRUE(message.starts_with(c.error)) << message;
    }
    // Unknown members are dropped and unset fields written as null.
    auto kept = read_mapping_text(R"({"version":2,"entries":{"k":{"asset_id":"A","note":[1]}}})");
    ASSERT_TRUE(kept.has_value());
    // `version` and `note` are gone, so reading a document and writing it back does not preserve
    // members the records do not declare.
    EXPECT_EQ(mapping_json_text(*kept),
              R"({"entries":{"k":{"asset_id":"A","asset_name":null,"parameter_id":null,"parameter_name":null,)"
              R"("unit":null}}})");
}

TEST_F(MappingFileTest, SavesAnEmptyTableAndEntriesInKeyOrder) {
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", MappingTable{}), std::nullopt);
    EXPECT_EQ(read("mapping.json"), "{\n  \"entries\": {}\n}");
    MappingTable table;
    // Inserted out of order on purpose. Byte order puts "C" (0x43) before "a" (0x61) and "b"
    // (0x62), where an order that ignores case would give a, b, C.
    for (const char* key : {"b", "C", "a"})
        table.entries[key] = {key, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", table), std::nullopt);
    const std::string text = read("mapping.json");
    EXPECT_LT(text.find("\"C\""), text.find("\"a\""));
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
}

TEST_F(MappingFileTest, AFailedRenameKeepsTheOldDocument) {
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", one_entry()), std::nullopt);
    const std::string before = read("mapping.json");
    core::testing::FailingRename ops;
    // Saves an empty table over one with an entry, so a file that had been replaced would differ
    // from `before`.
    auto error = save_mapping_table(dir_ / "mapping.json", MappingTable{}, &ops);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Input/output error"), std::string::npos) << *error;
    EXPECT_EQ(read("mapping.json"), before);
    // The writer removes its temporary file: only the document is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(MappingFileTest, ACorruptFileIsKeptAsBadAndTheTableStartsEmpty) {
    // Valid JSON but not a valid table, since `entries` is required: a document of the wrong shape
    // is treated as corrupt just like broken syntax.
    write("mapping.json", "{}");
    core::test_support::LogCapture log("kelm_loom::connector");
    EXPECT_EQ(load_mapping_table(dir_), MappingTable{});
    EXPECT_EQ(read("mapping.json.bad"), "{}");
    // The bad document is copied, not moved, so the original is still in place after the load.
    EXPECT_EQ(read("mapping.json"), "{}");
    ASSERT_EQ(log.lines().size(), 1U);
    const std::string line = log.lines().front();
    EXPECT_NE(line.find("mapping table " + (dir_ / "mapping.json").string() + " is corrupt ("), std::string::npos)
        << line;
    // The logged reason carries the parser's own error, which names the missing field.
    EXPECT_NE(line.find("entries"), std::string::npos) << line;
    EXPECT_NE(line.find("); starting empty and keeping a .bad copy"), std::string::npos) << line;
}

TEST_F(MappingFileTest, ASaveIntoAReadOnlyDirectoryFailsAndKeepsTheOldFile) {
    // Root is not held back by the permission bits, so the save would succeed and the test would
    // prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", one_entry()), std::nullopt);
    const std::string before = read("mapping.json");
    // The directory loses its write permission, not the file: an atomic save needs to create a
    // temporary file beside the document and rename it, and both change the directory.
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    auto error = save_mapping_table(dir_ / "mapping.json", MappingTable{});
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
    EXPECT_EQ(read("mapping.json"), before);
}

}  // namespace
}  // namespace kelm::connector
