#include "focas/functions.hpp"

#include <gtest/gtest.h>

#include "focas/test_support.hpp"

namespace kelm::focas {
namespace {

using test::hex;

TEST(FocasFunctions, ScaledValueDecoding) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"00 00 30 39 00 0a 00 03", 12.345},       {"00 00 00 07 00 02 00 01", 3.5},
        {"00 00 00 00 00 0a ff ff", std::nullopt}, {"00 00 00 05 00 10 00 00", std::nullopt},
        {"ff ff ff 9c 00 0a 00 02", -1.0},
    };
    for (const auto& [bytes, expected] : cases) {
        auto value = parse_scaled_value(hex(bytes), "actual feed");
        ASSERT_TRUE(value) << bytes;
        ASSERT_EQ(value->has_value(), expected.has_value()) << bytes;
        if (expected) {
            EXPECT_DOUBLE_EQ(**value, *expected) << bytes;
        }
    }
    EXPECT_EQ(parse_scaled_value(hex("00 00"), "spindle speed").error().display(),
              "spindle speed: unexpected payload: 2 bytes, expected 8");
    EXPECT_EQ(parse_scaled_values(Bytes(12, 0), "servo load").error().display(),
              "servo load: unexpected payload: 12 bytes is not a multiple of 8");
}

TEST(FocasFunctions, MacroEncoderPicksDecimals) {
    EXPECT_EQ(encode_macro_values({12.5, std::nullopt, 3.0, 0.001}),
              hex("00 00 00 7d 00 0a 00 01 00 00 00 00 00 0a ff ff 00 00 00 03 00 0a 00 00 00 00 00 01 00 0a 00 03"));
    EXPECT_EQ(encode_macro_values({1.0e12}), hex("7f ff ff ff 00 0a 00 00"));
    EXPECT_EQ(encode_macro_values({0.1}), hex("00 00 00 01 00 0a 00 01"));
    EXPECT_EQ(encode_macro_values({-2.25}), hex("ff ff ff 1f 00 0a 00 02"));
}

TEST(FocasFunctions, ScaledEncoderFillsSlots) {
    EXPECT_EQ(encode_scaled_values({1.2345, std::nullopt}, 4, 3),
              hex("00 00 04 d3 00 0a 00 03 00 00 00 00 00 0a ff ff 00 00 00 00 00 0a 00 03 00 00 00 00 00 0a 00 03"));
    EXPECT_EQ(encode_scaled_values({1.0, 2.0, 3.0}, 1, 0), hex("00 00 00 01 00 0a 00 00"));
}

TEST(FocasFunctions, StatInfo) {
    const Bytes fourteen = hex("00 01 00 03 00 01 00 00 00 00 00 00 00 00");
    auto s = parse_statinfo(fourteen);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->aut.name, "memory");
    EXPECT_EQ(s->run.name, "start");
    EXPECT_EQ(s->motion.name, "motion");
    EXPECT_EQ(s->edit.name, "not_editing");

    Bytes eighteen = hex("12 34 56 78");
    eighteen.insert(eighteen.end(), fourteen.begin(), fourteen.end());
    EXPECT_EQ(parse_statinfo(eighteen).value(), *s);

    auto unknown = parse_statinfo(hex("00 0c 00 07 00 03 00 02 00 04 00 09 00 06"));
    ASSERT_TRUE(unknown);
    for (const auto& [word, raw] : {std::pair{unknown->aut, 12},
                                    {unknown->run, 7},
                                    {unknown->motion, 3},
                                    {unknown->mstb, 2},
                                    {unknown->emergency, 4},
                                    {unknown->alarm, 9},
                                    {unknown->edit, 6}}) {
        EXPECT_FALSE(word.known);
        EXPECT_EQ(word.raw, raw);
    }
    EXPECT_EQ(parse_statinfo(Bytes(16, 0)).error().display(),
              "statinfo: unexpected payload: 16 bytes, expected 14 (or 18)");
}

TEST(FocasFunctions, SysInfo) {
    Bytes data = hex("00 00 00 08");
    for (const char* text : {" M", "0\0", "30i ", "A1.0", " 3"}) {
        const std::string field(text, std::string_view(text).size() == 1 ? 2 : std::string_view(text).size());
        data.insert(data.end(), field.begin(), field.end());
    }
    ASSERT_EQ(data.size(), 18u);
    data.insert(data.end(), {0x99, 0x99});
    auto info = parse_sysinfo(data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->max_axis, 8);
    EXPECT_EQ(info->cnc_type, "M");
    EXPECT_EQ(info->mt_type, "0");
    EXPECT_EQ(info->series, "30i");
    EXPECT_EQ(info->version, "A1.0");
    EXPECT_EQ(info->axes, "3");
    EXPECT_EQ(parse_sysinfo(Bytes(17, 0x20)).error().display(), "sysinfo: unexpected payload: 17 bytes, expected 18");
}

TEST(FocasFunctions, TextFields) {
    EXPECT_EQ(parse_text_field(hex("ff 41 20")),
              "\xef\xbf\xbd"
              "A");
    EXPECT_EQ(parse_text_field(hex("e2 80 83 42 00")), "B");  // em space trimmed
    EXPECT_EQ(encode_text_field("G421", 2, false), hex("47 34"));
    EXPECT_EQ(encode_text_field("M", 2, true), hex("20 4d"));
    EXPECT_EQ(encode_text_field("M", 2, false), hex("4d 20"));
    EXPECT_EQ(encode_nul_terminated("O1"), hex("4f 31 00"));
    EXPECT_EQ(parse_program_name(hex("4f 31 00 58")), "O1");
    EXPECT_EQ(parse_program_name({}), "");
}

TEST(FocasFunctions, ShortAndLongFixedAnswers) {
    EXPECT_EQ(parse_program_numbers(hex("00 00 00 01 00 00 00 02 ff ff ff ff")).value(), (ProgramNumbers{1, 2}));
    EXPECT_EQ(parse_program_numbers(Bytes(7, 0)).error().display(),
              "program number: unexpected payload: 7 bytes, expected 8");
    EXPECT_EQ(parse_alarm_bits(hex("00 00 00 05")).value(), 5u);
    EXPECT_EQ(parse_alarm_bits(Bytes(8, 0)).error().display(), "alarm: unexpected payload: 8 bytes, expected 4");
    EXPECT_EQ(parse_sequence_number(hex("ff ff ff fe 01")).value(), -2);
    EXPECT_EQ(parse_sequence_number(Bytes(3, 0)).error().display(),
              "sequence number: unexpected payload: 3 bytes, expected 4");
    EXPECT_EQ(parse_executing_block(hex("00 00 00 0a 47 30 31 00 5a")).value(), (ExecutingBlock{10, "G01"}));
    EXPECT_EQ(parse_executing_block(Bytes(3, 0)).error().display(),
              "executing block: unexpected payload: 3 bytes, expected at least 4");
    EXPECT_EQ(encode_program_numbers(1, -1), hex("00 00 00 01 ff ff ff ff"));
}

TEST(FocasFunctions, ParameterAndDiagnosisSlots) {
    auto record = [](std::uint16_t type, std::int16_t axis) {
        Bytes r = hex("00 00 1a 38");
        put16(r, static_cast<std::uint16_t>(axis));
        put16(r, type);
        const Bytes slots = hex("00 00 ff fe 00 00 00 07 00 00 00 09");
        r.insert(r.end(), slots.begin(), slots.end());
        return r;
    };
    struct Case {
        std::uint16_t type;
        bool diagnosis;
        std::int32_t first;
    };
    const Case cases[] = {
        {0, false, 254}, {1, false, 254}, {2, false, -2},   {3, false, 65534}, {4, false, 65534}, {5, false, 65534},
        {0, true, 254},  {1, true, -2},   {2, true, 65534}, {3, true, 254},    {4, true, 254},    {9, true, 65534},
    };
    for (const auto& c : cases) {
        auto values = parse_param_data(record(c.type, 2), c.diagnosis, 3, 0);
        ASSERT_TRUE(values);
        ASSERT_EQ(values->size(), 1u);
        EXPECT_EQ((*values)[0].values, std::vector<std::int32_t>{c.first}) << c.type << " " << c.diagnosis;
        EXPECT_EQ((*values)[0].number, 6712u);
    }
    auto all_axes = parse_param_data(record(3, -1), false, 3, 0);
    EXPECT_EQ(all_axes->front().values, (std::vector<std::int32_t>{65534, 7, 9}));
    auto cut = parse_param_data(record(3, -1), false, 3, 2);
    EXPECT_EQ(cut->front().values, (std::vector<std::int32_t>{65534, 7}));

    Bytes two = record(3, 0);
    const Bytes second = record(3, -1);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(parse_param_data(two, false, 3, 0)->size(), 2u);
    EXPECT_EQ(parse_param_data({}, false, 3, 0).error().display(),
              "parameter read: unexpected payload: 0 bytes is not a multiple of 20 (max_axis 3)");
    EXPECT_EQ(parse_param_data(Bytes(21, 0), true, 3, 0).error().display(),
              "diagnosis read: unexpected payload: 21 bytes is not a multiple of 20 (max_axis 3)");
    EXPECT_TRUE(parse_param_data(Bytes(8, 0), false, 0, 0)->front().values.empty());
}

TEST(FocasFunctions, AlarmMessages) {
    const std::vector<CncAlarm> alarms = {
        {1000, AlarmType::from_wire(15), 0, std::string(40, 'x')},
        {2, AlarmType::from_wire(14), -1, std::nullopt},
    };
    const Bytes data = encode_alarm_messages(alarms, 32, true);
    ASSERT_EQ(data.size(), 2u * 48u);
    EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 16), hex("00 00 00 20"));
    auto decoded = parse_alarm_messages(data, 32, true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[0].text, std::string(32, 'x'));
    EXPECT_EQ((*decoded)[0].type.name(), "external_message");
    EXPECT_EQ((*decoded)[0].type.index, 14);
    EXPECT_FALSE((*decoded)[1].text);
    EXPECT_FALSE((*decoded)[1].type.index);
    EXPECT_EQ((*decoded)[1].type.raw, 14u);
    EXPECT_FALSE(parse_alarm_messages(data, 32, false)->front().text);

    // A text length beyond the field reads the field, cut at its first NUL.
    Bytes nul = hex("00 00 00 01 00 00 00 13 00 00 00 00 00 00 00 28");
    const Bytes text = hex("41 42 00 43");
    nul.insert(nul.end(), text.begin(), text.end());
    auto cut = parse_alarm_messages(nul, 4, true);
    EXPECT_EQ(cut->front().text, "AB");
    EXPECT_EQ(cut->front().type.name(), "pmc");
    EXPECT_EQ(parse_alarm_messages(Bytes(47, 0), 32, true).error().display(),
              "alarm message: unexpected payload: 47 bytes is not a multiple of 48");
}

TEST(FocasFunctions, MacroAndPmcValues) {
    auto macros = parse_macro_values(encode_macro_values({1.5, std::nullopt}), 500);
    ASSERT_TRUE(macros);
    EXPECT_EQ(*macros, (std::vector<MacroValue>{{500, 1.5}, {501, std::nullopt}}));
    EXPECT_EQ(parse_macro_values({}, 500).error().display(),
              "macro read: unexpected payload: 0 bytes is not a positive multiple of 8");

    auto words = parse_pmc_values(hex("00 01 00 02 ff ff"), 100, 1);
    EXPECT_EQ(*words, (std::vector<PmcValue>{{100, 1}, {102, 2}, {104, 65535}}));
    EXPECT_EQ(parse_pmc_values(Bytes(5, 0), 100, 1).error().display(),
              "pmc read: unexpected payload: 5 bytes is not a positive multiple of 2");
    EXPECT_EQ(pmc_value_bytes({0x12345678}, 1), hex("56 78"));
    EXPECT_EQ(pmc_value_bytes({0x12345678}, 0), hex("78"));
    EXPECT_EQ(pmc_value_bytes({0x12345678}, 2), hex("12 34 56 78"));
}

TEST(FocasFunctions, AxisNamesAndPrograms) {
    auto axes = parse_axis_names(hex("58 00 00 00 5a 31 00 00"));
    EXPECT_EQ(*axes, (std::vector<AxisName>{{'X', std::nullopt}, {'Z', '1'}}));
    EXPECT_EQ(parse_axis_names(Bytes(6, 0)).error().display(),
              "axis names: unexpected payload: 6 bytes is not a multiple of 4");
    EXPECT_EQ(encode_axis_names({{'X', std::nullopt}, {'Z', '1'}}), hex("58 00 00 00 5a 31 00 00"));

    const Bytes entries = encode_program_entries({{1, 120, std::string(100, 'c')}});
    ASSERT_EQ(entries.size(), 72u);
    EXPECT_EQ(entries[8 + 62], 'c');
    EXPECT_EQ(entries[8 + 63], 0);
    auto parsed = parse_program_entries(entries);
    EXPECT_EQ(parsed->front().comment, std::string(63, 'c'));
    EXPECT_TRUE(parse_program_entries({})->empty());
    EXPECT_EQ(parse_program_entries(Bytes(73, 0)).error().display(),
              "program list: unexpected payload: 73 bytes is not a multiple of 72");
}

}  // namespace
}  // namespace kelm::focas
