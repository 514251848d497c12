/*
 * Pins down decode_planned_read with hand-built reads and literal responses. The tables cover
 * numbers and texts in the different word and byte orders, and the last test covers coils and the
 * refusals. Each read comes from planned(), whose defaults are big word and byte order, bit 0 and
 * offset 0, so a case spells out only what it varies.
 */
#include "sources/modbus/modbus_decode.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::sources::modbus {
namespace {

PlannedRead planned(RegisterType type, std::uint16_t words, bool word_little = false, bool byte_little = false,
                    std::uint8_t bit = 0, std::uint16_t offset = 0) {
    PlannedRead r;
    r.type = type;
    r.words = words;
    r.word_order_little = word_little;
    r.byte_order_little = byte_little;
    r.bit = bit;
    r.offset = offset;
    return r;
}

// The expected values follow from the words by hand: 12.5 is 0x41480000 as a float, and 0x0001
// 0x0002 is 1 * 65536 + 2 = 65538. All of them are exact in a double, which is why plain equality
// is enough.
TEST(ModbusDecode, NumbersOfEveryTypeAndOrder) {
    struct Case {
        const char* what;
        PlannedRead read;
        std::vector<std::uint16_t> words;
        double value;
    };
    const Case cases[] = {
        {"float big", planned(RegisterType::float32, 2), {0x4148, 0x0000}, 12.5},
        {"float word little", planned(RegisterType::float32, 2, true), {0x0000, 0x4148}, 12.5},
        {"float byte little", planned(RegisterType::float32, 2, false, true), {0x4841, 0x0000}, 12.5},
        {"int16 -1", planned(RegisterType::int16, 1), {0xFFFF}, -1},
        {"uint16 max", planned(RegisterType::uint16, 1), {0xFFFF}, 65535},
        {"uint16 byte little", planned(RegisterType::uint16, 1, false, true), {0x0100}, 1},
        {"uint32", planned(RegisterType::uint32, 2), {0x0001, 0x0002}, 65538},
        {"uint32 word little", planned(RegisterType::uint32, 2, true), {0x0002, 0x0001}, 65538},
        {"int32", planned(RegisterType::int32, 2), {0xFFFF, 0xFFFE}, -2},
        {"uint64", planned(RegisterType::uint64, 4), {0x0000, 0x0000, 0x0001, 0x0000}, 65536},
        {"int64", planned(RegisterType::int64, 4), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFD}, -3},
        {"int64 word little", planned(RegisterType::int64, 4, true), {0xFFFD, 0xFFFF, 0xFFFF, 0xFFFF}, -3},
        {"float64", planned(RegisterType::float64, 4), {0x4029, 0x0000, 0x0000, 0x0000}, 12.5},
        {"bit 15", planned(RegisterType::bit, 1, false, false, 15), {0x8000}, 1},
        {"bit 15 byte little", planned(RegisterType::bit, 1, false, true, 15), {0x8000}, 0},
        {"bit 0", planned(RegisterType::bit, 1, false, false, 0), {0x8001}, 1},
        {"at offset", planned(RegisterType::uint16, 1, false, false, 0, 2), {1, 2, 3}, 3},
    };
    for (const auto& c : cases) {
        const auto v = decode_planned_read(c.read, 3, c.words, {});
        // ASSERT stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(v.has_value()) << c.what;
        EXPECT_EQ(std::get<double>(*v), c.value) << c.what;
    }
}

// Kept out of the table because NaN compares unequal even to itself.
TEST(ModbusDecode, NanFloatStaysNan) {
    const auto v = decode_planned_read(planned(RegisterType::float32, 2), 4, std::vector<std::uint16_t>{0x7FC0, 0}, {});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(std::get<double>(*v)));
}

TEST(ModbusDecode, StringsEndAtZeroKeepBigWordOrderAndTrim) {
    struct Case {
        PlannedRead read;
        std::vector<std::uint16_t> words;
        std::string text;
    };
    // 0x4142 0x4300 gives the bytes 41 42 43 00, hence "ABC"; low byte first they are 42 41 00 43,
    // and the zero cuts the text to "BA". In the last case 0xFF is not valid UTF-8 and becomes
    // U+FFFD. Its literal is split because the hex escape would otherwise take the A as another
    // digit.
    const Case cases[] = {
        {planned(RegisterType::string, 2), {0x4142, 0x4300}, "ABC"},
        {planned(RegisterType::string, 2, false, true), {0x4142, 0x4300}, "BA"},
        // The register's word order is ignored for texts.
        {planned(RegisterType::string, 2, true), {0x4142, 0x4300}, "ABC"},
        {planned(RegisterType::string, 2), {0x2041, 0x2020}, "A"},
        {planned(RegisterType::string, 1),
         {0xFF41},
         "\xEF\xBF\xBD"
         "A"},
    };
    for (const auto& c : cases) {
        const auto v = decode_planned_read(c.read, 3, c.words, {});
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(std::get<std::string>(*v), c.text);
    }
}

TEST(ModbusDecode, CoilsAndReadsThatDoNotFit) {
    // One byte per coil, as libmodbus delivers them, not packed bits.
    const std::uint8_t coils[] = {0, 1};
    EXPECT_EQ(
        std::get<double>(*decode_planned_read(planned(RegisterType::boolean, 1, false, false, 0, 1), 1, {}, coils)),
        1.0);
    // Function 2 takes the same coil path as function 1.
    EXPECT_EQ(std::get<double>(*decode_planned_read(planned(RegisterType::boolean, 1), 2, {}, coils)), 0.0);
    const std::vector<std::uint16_t> one{7};
    // Past the coils returned, a bool on a register function, a number on a
    // coil function, more words than returned.
    EXPECT_FALSE(decode_planned_read(planned(RegisterType::boolean, 1, false, false, 0, 2), 1, {}, coils));
    // The one register would be long enough, so the type alone causes the refusal.
    EXPECT_FALSE(decode_planned_read(planned(RegisterType::boolean, 1), 3, one, {}));
    // Both words and coils are supplied, which leaves the mismatch of function and type as the
    // only reason for no value.
    EXPECT_FALSE(decode_planned_read(planned(RegisterType::uint16, 1), 1, one, coils));
    EXPECT_FALSE(decode_planned_read(planned(RegisterType::uint32, 2), 3, one, {}));
    // An offset equal to the size is already outside: 1 + 1 is more than the single word.
    EXPECT_FALSE(decode_planned_read(planned(RegisterType::uint16, 1, false, false, 0, 1), 4, one, {}));
}

}  // namespace
}  // namespace kelm::sources::modbus
