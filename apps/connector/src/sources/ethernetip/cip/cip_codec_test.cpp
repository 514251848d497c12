/*
 * Pins the codec from both sides: request frames and tag paths are compared byte for byte with
 * hand-written hex, and reply frames are decoded and checked for value or exact error text.
 * Replies are mostly assembled by the support helpers, a CIP message first, then the item list,
 * then the encapsulation header, and some are damaged afterwards to reach one particular check.
 * Error messages are compared as whole strings, so rewording one in the codec means changing the
 * table here. The last test feeds encoded requests to the helper that reads tag names back, which
 * ties the two together.
 */
#include "sources/ethernetip/cip/cip_codec.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "sources/ethernetip/cip/cip_test_support.hpp"

namespace kelm::sources::ethernetip::cip {
namespace {

using namespace testing;

// Keeps only the hex digits and pairs them up, so spaces are free grouping: "91 05" becomes "9105"
// and then 0x91, 0x05. A "0x" prefix would leave its 0 behind and shift the pairs, and an odd last
// digit is dropped silently.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Adds neither terminator nor pad byte, so the path tables must spell out the pad of an odd-length
// name with hex("00").
Bytes ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CipFrames, RequestsMatchTheirGoldenBytes) {
    EXPECT_EQ(encode_register_session(1), hex("65 00 04 00  00 00 00 00  00 00 00 00  01 00 00 00 00 00 00 00"
                                              "00 00 00 00  01 00 00 00"));
    // The handle has four different bytes, so a swapped byte order would show: 0x44332211 goes out
    // as 11 22 33 44.
    EXPECT_EQ(encode_unregister_session(0x44332211, 2), hex("66 00 00 00  11 22 33 44  00 00 00 00"
                                                            "02 00 00 00 00 00 00 00  00 00 00 00"));
    auto path = parse_tag_path("Speed");
    ASSERT_TRUE(path) << path.error().message;
    // The lengths nest and must change together. "Speed" takes 2 + 5 + 1 pad = 8 path bytes, or 4
    // words; with service, path size and element count that is 12 embedded bytes (0c). Adding 10
    // before and 4 of route gives 26 (1a), and the 16 bytes ahead of it make the header's 42 (2a).
    EXPECT_EQ(encode_read_tag_request(0x44332211, 7, *path),
              hex("6f 00 2a 00  11 22 33 44  00 00 00 00  07 00 00 00 00 00 00 00  00 00 00 00"
                  // interface handle, time-out, two items: null address, unconnected data of 26 bytes
                  "00 00 00 00  00 00  02 00  00 00 00 00  b2 00 1a 00"
                  // Unconnected Send to the Connection Manager, 1024 ms ticks, 5 ticks, 12 bytes embedded
                  "52 02 20 06 24 01 0a 05 0c 00"
                  // Read Tag "Speed", one element
                  "4c 04 91 05 53 70 65 65 64 00 01 00"
                  // route: one word, backplane port 1, slot 0
                  "01 00 01 00"));
}

// The table covers the pad and the index widths. "Speed" has five letters and gets a zero byte,
// "Ab" gets none, and the pad is not counted in the length byte. An index takes the smallest form
// that holds it: 2 is 28 02, 300 (0x012c) is 29 00 2c 01, and 70000 (0x00011170) is 2a 00 70 11 01
// 00. "Program:Main" stays one segment of 12 characters.
TEST(CipTagPath, NamesEncodeAsSymbolAndElementSegments) {
    const struct {
        const char* name;
        Bytes encoded;
    } cases[] = {
        {"Speed", join({hex("91 05"), ascii("Speed"), hex("00")})},
        {"Run", join({hex("91 03"), ascii("Run"), hex("00")})},
        {"Ab", join({hex("91 02"), ascii("Ab")})},
        {"Program:Main.Station[2].Speed", join({hex("91 0c"), ascii("Program:Main"), hex("91 07"), ascii("Station"),
                                                hex("00 28 02 91 05"), ascii("Speed"), hex("00")})},
        {"T[300]", join({hex("91 01"), ascii("T"), hex("00 29 00 2c 01")})},
        {"T[70000]", join({hex("91 01"), ascii("T"), hex("00 2a 00 70 11 01 00")})},
        {"M[1,2,3]", join({hex("91 01"), ascii("M"), hex("00 28 01 28 02 28 03")})},
        {"_x.y_1", join({hex("91 02"), ascii("_x"), hex("91 03"), ascii("y_1"), hex("00")})},
    };
    for (const auto& c : cases) {
        auto path = parse_tag_path(c.name);
        ASSERT_TRUE(path) << c.name << ": " << path.error().message;
        EXPECT_EQ(path->encoded, c.encoded) << c.name;
    }
}

// Several names sit right on a limit: 4294967296 is one more than 32 bits hold, 256 characters are
// one more than the segment's length byte can state, and a fourth index is one too many. "A[1"
// ends inside the index and is unterminated, while "A[1;" meets a wrong character first.
TEST(CipTagPath, BadNamesSayWhatIsWrong) {
    const struct {
        std::string name;
        const char* message;
    } cases[] = {
        {"", "tag name is empty"},
        {"A..B", "empty member in tag name"},
        {"A.", "empty member in tag name"},
        {".A", "empty member in tag name"},
        {"1abc", "invalid character '1' in tag name"},
        {"A B", "invalid character ' ' in tag name"},
        {"A.B:C", "invalid character ':' in tag name"},
        {"Program:", "empty member in tag name"},
        {"A[", "unterminated index in tag name"},
        {"A[1", "unterminated index in tag name"},
        {"A[]", "invalid index in tag name"},
        {"A[x]", "invalid index in tag name"},
        {"A[1;", "invalid character ';' in tag name"},
        {"A[4294967296]", "invalid index in tag name"},
        {"A[1,2,3,4]", "too many indexes in tag name"},
        {"A]", "invalid character ']' in tag name"},
        {std::string("A\x01", 2), "invalid character '\\x01' in tag name"},
        {std::string(256, 'a'), "member name too long in tag name"},
    };
    for (const auto& c : cases) {
        auto path = parse_tag_path(c.name);
        ASSERT_FALSE(path) << c.name;
        EXPECT_EQ(path.error().message, c.message) << c.name;
    }
}

TEST(CipReplies, RegisterSessionGivesTheHandle) {
    const Bytes ok = register_reply(0x01020304, 1);
    auto session = decode_register_reply(ok.data(), ok.size());
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(*session, 0x01020304u);

    // The status outranks the handle: the first frame carries the usable handle 5 and is still
    // refused for its status. The 23-byte frame is one byte short of a header.
    const struct {
        Bytes frame;
        const char* message;
    } refusals[] = {
        {register_reply(5, 1, 0x69), "session registration refused (status 0x00000069)"},
        {register_reply(0, 1), "session registration gave no session handle"},
        {with_header(kSendRRData, 5, 1, {}), "unexpected reply command 0x006f (expected 0x0065)"},
        {Bytes(23, 0), "truncated reply"},
    };
    for (const auto& r : refusals) {
        auto session = decode_register_reply(r.frame.data(), r.frame.size());
        ASSERT_FALSE(session) << r.message;
        EXPECT_EQ(session.error().message, r.message);
    }
}

TEST(CipReplies, ReadTagRepliesDecodeByTheReportedType) {
    const struct {
        std::uint16_t type;
        PlcValueType expected;
    } types[] = {
        {0x00C1, PlcValueType::boolean}, {0x00C2, PlcValueType::sint}, {0x00C3, PlcValueType::int16},
        {0x00C4, PlcValueType::dint},    {0x00C5, PlcValueType::lint}, {0x00CA, PlcValueType::real},
        {0x00D3, PlcValueType::dword},
    };
    // The same four bytes go in whatever the type, because the codec hands the data on without
    // checking its width. A lint with half of its eight bytes still decodes here;
    // convert_plc_value is where that becomes an error.
    for (const auto& t : types) {
        const Bytes frame = rr_reply(9, 3, read_tag_message(t.type, hex("01 02 03 04")));
        auto value = decode_read_tag_reply(frame.data(), frame.size());
        ASSERT_TRUE(value) << t.type << ": " << value.error().message;
        EXPECT_EQ(value->type, t.expected) << t.type;
        EXPECT_EQ(value->data, hex("01 02 03 04")) << t.type;
    }
    const Bytes structure = rr_reply(9, 3, read_tag_message(kStructureType, hex("aa bb"), 0x0fce));
    auto value = decode_read_tag_reply(structure.data(), structure.size());
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->type, PlcValueType::structure);
    EXPECT_EQ(value->structure_handle, 0x0fce);
    EXPECT_EQ(value->data, hex("aa bb"));
    // A large structure comes back in part (status 0x06) but still typed.
    Bytes partial = read_tag_message(kStructureType, {}, 0x1234);
    // Byte 2 of the message is the general status, after the service and a reserved byte.
    partial[2] = 0x06;
    const Bytes partial_frame = rr_reply(9, 3, partial);
    auto partial_value = decode_read_tag_reply(partial_frame.data(), partial_frame.size());
    ASSERT_TRUE(partial_value) << partial_value.error().message;
    EXPECT_EQ(partial_value->structure_handle, 0x1234);
}

TEST(CipReplies, BrokenOrRefusedRepliesFailWithTheirReason) {
    Bytes short_length = rr_reply(1, 1, read_tag_message(0x00C4, hex("01 00 00 00")));
    // The header still states the full body length, so the frame is now one byte shorter than it
    // claims.
    short_length.resize(short_length.size() - 1);
    Bytes item_overrun = rr_reply(1, 1, read_tag_message(0x00C4, hex("01 00 00 00")));
    // Past the header, interface handle 4, time-out 2, count 2, null item 4 and item type 2 make
    // 14, the low byte of the data item's length. It held 10 (4 of reply head, 2 of type, 4 of
    // value) and now claims 64.
    item_overrun[24 + 14] = 0x40;  // the data item claims more than the frame holds
    Bytes no_items = with_header(kSendRRData, 1, 1, hex("00 00 00 00 00 00 00 00"));
    // Reply services are the request's with the top bit set: 0xCC answers Read Tag (0x4C) and 0xD2
    // the Unconnected Send (0x52). A 0xD2 reply can therefore bring an error, but with status 0 it
    // still holds no tag value.
    const struct {
        Bytes frame;
        const char* message;
    } cases[] = {
        {Bytes(10, 0), "truncated reply"},
        {short_length, "truncated reply"},
        {item_overrun, "truncated reply"},
        {with_header(kSendRRData, 1, 1, hex("00 00")), "truncated reply"},
        {no_items, "reply carries no unconnected data item"},
        {register_reply(1, 1), "unexpected reply command 0x0065 (expected 0x006f)"},
        {with_header(kSendRRData, 1, 1, {}, 0x64), "encapsulation status 0x00000064"},
        {rr_reply(1, 1, error_message(0xCC, 0x05)), "CIP error 0x05 (path destination unknown)"},
        {rr_reply(1, 1, error_message(0xCC, 0x04)), "CIP error 0x04 (path segment error)"},
        {rr_reply(1, 1, error_message(0xD2, 0x01, {0x0204})),
         "CIP error 0x01 (connection failure), extended status 0x0204"},
        {rr_reply(1, 1, error_message(0xCC, 0x77)), "CIP error 0x77 (general error)"},
        {rr_reply(1, 1, error_message(0xD2, 0x00)), "reply carries no tag value"},
        {rr_reply(1, 1, error_message(0x8E, 0x00)), "unexpected reply service 0x8e"},
        {rr_reply(1, 1, hex("cc 00 00")), "truncated reply"},
        {rr_reply(1, 1, hex("cc 00 00 02 01 00")), "truncated reply"},
        {rr_reply(1, 1, hex("cc 00 00 00")), "reply carries no data type"},
        {rr_reply(1, 1, hex("cc 00 00 00 a0 02")), "reply carries no structure handle"},
        {rr_reply(1, 1, read_tag_message(0x00CB, hex("00 00 00 00 00 00 00 00"))), "unsupported data type 0x00cb"},
    };
    for (const auto& c : cases) {
        auto value = decode_read_tag_reply(c.frame.data(), c.frame.size());
        ASSERT_FALSE(value) << c.message;
        EXPECT_EQ(value.error().message, c.message);
    }
}

// Only names that requested_tag can spell back belong here: single indexes up to 255. "M[1,2,3]"
// would return as "M[1][2][3]", and a wider index gives nullopt.
TEST(CipReplies, TheStandInReadsBackTheRequestedName) {
    for (const char* name : {"Speed", "Program:Main.Station[2].Speed", "Ab"}) {
        auto path = parse_tag_path(name);
        ASSERT_TRUE(path);
        EXPECT_EQ(requested_tag(encode_read_tag_request(1, 1, *path)), std::optional<std::string>(name));
    }
}

}  // namespace
}  // namespace kelm::sources::ethernetip::cip
