#include "sources/runtime/mapping_table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"

namespace kelm::connector {
namespace {

namespace fs = std::filesystem;

class MappingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelm-mapping-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

MappingTable one_entry() {
    MappingTable t;
    t.entries["modbus:press-1:rpm"] = {"A-1", std::nullopt, "p-1", std::nullopt, "rpm"};
    return t;
}

TEST_F(MappingFileTest, LoadsWhatASaveWrote) {
    core::test_support::LogCapture log("kelm_loom::connector");
    EXPECT_EQ(load_mapping_table(dir_), MappingTable{});
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", one_entry()), std::nullopt);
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

TEST_F(MappingFileTest, ACorruptFileIsKeptAsBadAndTheTableStartsEmpty) {
    write("mapping.json", "{}");
    core::test_support::LogCapture log("kelm_loom::connector");
    EXPECT_EQ(load_mapping_table(dir_), MappingTable{});
    EXPECT_EQ(read("mapping.json.bad"), "{}");
    EXPECT_EQ(read("mapping.json"), "{}");
    ASSERT_EQ(log.lines().size(), 1U);
    const std::string line = log.lines().front();
    EXPECT_NE(line.find("mapping table " + (dir_ / "mapping.json").string() + " is corrupt ("), std::string::npos)
        << line;
    EXPECT_NE(line.find("entries"), std::string::npos) << line;
    EXPECT_NE(line.find("); starting empty and keeping a .bad copy"), std::string::npos) << line;
}

TEST_F(MappingFileTest, ASaveIntoAReadOnlyDirectoryFailsAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    ASSERT_EQ(save_mapping_table(dir_ / "mapping.json", one_entry()), std::nullopt);
    const std::string before = read("mapping.json");
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    auto error = save_mapping_table(dir_ / "mapping.json", MappingTable{});
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
    EXPECT_EQ(read("mapping.json"), before);
}

}  // namespace
}  // namespace kelm::connector
