/*
 * Pins the edges of the wire readers: which JSON types count as a position, the byte limit of a
 * change id and the exact text of an error message.
 */
#include "collab/wire.hpp"

#include <gtest/gtest.h>

namespace kelm::collab {
namespace {

using nlohmann::json;

TEST(WireHello, OnlyAStringEpochAndANonNegativeIntegerSeqCount) {
    struct Case {
        const char* hello;
        std::optional<std::string> epoch;
        std::optional<std::uint64_t> seq;
    };
    const Case cases[] = {
        {R"({"type":"hello","epoch":"ab","seq":4})", "ab", 4},
        {R"({"type":"hello","epoch":"ab","seq":-1})", "ab", std::nullopt},
        {R"({"type":"hello","epoch":"ab","seq":1.5})", "ab", std::nullopt},
        {R"({"type":"hello","epoch":"ab","seq":"4"})", "ab", std::nullopt},
        {R"({"type":"hello","epoch":7,"seq":0})", std::nullopt, 0},
        {R"({"type":"hello"})", std::nullopt, std::nullopt},
        {R"([1])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello);
        // Parsing text matters here: a json built from the C++ int 4 would be stored as signed,
        // and its seq would not count.
        const HelloPosition p = read_hello(json::parse(c.hello));
        EXPECT_EQ(p.epoch, c.epoch);
        EXPECT_EQ(p.seq, c.seq);
    }
}

TEST(WireCid, AStringOfAtMost64Bytes) {
    // 64 bytes is the last accepted length and 65 the first refused.
    EXPECT_EQ(read_cid(json{{"cid", std::string(64, 'c')}}), std::string(64, 'c'));
    EXPECT_EQ(read_cid(json{{"cid", std::string(65, 'c')}}), std::nullopt);
    EXPECT_EQ(read_cid(json{{"cid", 5}}), std::nullopt);
    EXPECT_EQ(read_cid(json::array()), std::nullopt);
}

TEST(WireError, PlainErrorMessage) {
    // The keys come out in alphabetical order, not in the order collab_error lists them.
    EXPECT_EQ(collab_error("bad_message", "not JSON"), R"({"code":"bad_message","message":"not JSON","type":"error"})");
}

}  // namespace
}  // namespace kelm::collab
