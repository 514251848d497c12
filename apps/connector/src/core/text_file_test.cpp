/*
 * Runs both file readers over files in a scratch directory and compares the outcome with an
 * expected text or error message. In each test a small lambda writes a file and returns its path,
 * so the files exist by the time the loop over the table reads them.
 */
#include "core/text_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/scratch_dir.hpp"

namespace kelm::core {
namespace {

TEST(ReadUtf8File, GivesTheTextOrWhyNot) {
    const kelm::test_support::ScratchDir folder("text-file");
    const auto& dir = folder.path();
    const auto write = [&](const char* name, const std::string& bytes) {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before its path is handed out.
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
        // ASSERT leaves the test on a mismatch, so the branches below only read a value or an
        // error that both sides have.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
        if (got)
            EXPECT_EQ(*got, *c.want) << c.path;
        else
            EXPECT_EQ(got.error().message, c.want.error().message) << c.path;
    }
}

TEST(ReadFileBytes, GivesTheBytesUnchangedOrWhyNot) {
    const kelm::test_support::ScratchDir folder("text-file");
    const auto& dir = folder.path();
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    // A NUL, a byte no UTF-8 text holds and a lone continuation byte.
    const std::string binary("key\0\xff\x80\r\n", 8);
    // Longer than one read chunk, so the pieces must join in order.
    std::string long_bytes;
    // 20000 bytes take three reads of up to 8192. The pattern repeats every 251 bytes, which does
    // not divide 8192, so the chunks start at different values and a swapped pair would show.
    for (int i = 0; i < 20000; ++i) long_bytes += static_cast<char>(i % 251);
    // On Linux a directory can be opened for reading and only the read fails, so the last case
    // reaches the error check after the read loop, while the missing file fails at the open.
    const struct {
        std::string path;
        Result<std::string> want;
    } cases[] = {
        {write("binary.der", binary), binary},
        {write("long.bin", long_bytes), long_bytes},
        {write("empty.bin", ""), ""},
        {(dir / "missing.bin").string(), fail("No such file or directory")},
        {dir.string(), fail("Is a directory")},
    };
    for (const auto& c : cases) {
        const auto got = read_file_bytes(c.path);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
        if (got)
            EXPECT_EQ(*got, *c.want) << c.path;
        else
            EXPECT_EQ(got.error().message, c.want.error().message) << c.path;
    }
}

}  // namespace
}  // namespace kelm::core
