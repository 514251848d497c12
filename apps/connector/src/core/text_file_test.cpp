#include "core/text_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelm::core {
namespace {

TEST(ReadUtf8File, GivesTheTextOrWhyNot) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "read_utf8_file";
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    const struct {
        std::string path;
        Result<std::string> want;
    } cases[] = {
        {write("plain.txt", "caf\xc3\xa9\nline two"), "caf\xc3\xa9\nline two"},
        {write("empty.txt", ""), ""},
        {write("latin1.txt", "caf\xe9"), fail("the file is not valid UTF-8 text")},
        {(dir / "missing.txt").string(), fail("No such file or directory")},
        {dir.string(), fail("Is a directory")},
    };
    for (const auto& c : cases) {
        const auto got = read_utf8_file(c.path);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
        if (got)
            EXPECT_EQ(*got, *c.want) << c.path;
        else
            EXPECT_EQ(got.error().message, c.want.error().message) << c.path;
    }
}

}  // namespace
}  // namespace kelm::core
