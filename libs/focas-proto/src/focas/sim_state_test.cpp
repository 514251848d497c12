/*
 * Drives the simulated control directly through handle_request and sim_tick, with no socket and no
 * thread, so time moves only by the steps a test passes in. Each test builds its own state from a
 * profile, because macro writes and ticks change it for good. Answers are compared either as raw
 * big-endian bytes, which pins the wire layout, or after going through the parse functions, which
 * checks that both directions agree.
 */
#include "focas/sim_state.hpp"

#include <bit>

#include <gtest/gtest.h>

#include "focas/functions.hpp"
#include "focas/test_support.hpp"

namespace kelm::focas {
namespace {

using test::hex;

// Sends one request and returns its answer. The PMC reads have to pass class 2 themselves, since
// the default is class 1.
ResponseSubPacket call(SimState& s, std::uint32_t function, std::int32_t a1 = 0, std::int32_t a2 = 0,
                       std::int32_t a3 = 0, std::int32_t a4 = 0, std::uint16_t cls = 1) {
    return handle_request(s, make_call(function, a1, a2, a3, a4, cls));
}

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// A refused request must carry the code, no data at all, and the function and class it was asked
// with.
TEST(FocasSimState, ResultCodesOfBadArguments) {
    struct Case {
        const char* what;
        RequestSubPacket request;
        EwCode result;
    };
    auto with = [](std::uint32_t f, std::int32_t a1, std::int32_t a2, std::int32_t a3 = 0, std::int32_t a4 = 0,
                   std::uint16_t cls = 1) { return make_call(f, a1, a2, a3, a4, cls); };
    // The neighbouring cases fix the order of checks: parameters 1 to 10 pass the size check and
    // fail with 3 on lookup, while 1 to 11 fail with 2 before any lookup. Likewise macros 500 to
    // 1500 are 1001 numbers and are refused for their count.
    const Case cases[] = {
        {"unknown function", with(0x00010099, 0, 0), 1},
        {"unknown class", with(fn::SYSINFO, 0, 0, 0, 0, 3), 1},
        {"class 2 other function", with(0x00018002, 0, 0, 0, 0, 2), 1},
        {"program list negative start", with(fn::PROGRAM_LIST, -1, 5), 3},
        {"program list zero count", with(fn::PROGRAM_LIST, 0, 0), 3},
        {"parameter missing", with(fn::PARAMETER_READ, 1020, 1021, -1), 3},
        {"parameter axis past values", with(fn::PARAMETER_READ, 1020, 1020, 4), 3},
        {"parameter axis below -1", with(fn::PARAMETER_READ, 1020, 1020, -2), 3},
        {"parameter ten numbers", with(fn::PARAMETER_READ, 1, 10, -1), 3},
        {"parameter eleven numbers", with(fn::PARAMETER_READ, 1, 11, -1), 2},
        {"parameter reversed", with(fn::PARAMETER_READ, 5, 4, -1), 3},
        {"macro too many", with(fn::MACRO_READ, 500, 1500), 2},
        {"macro zero", with(fn::MACRO_READ, 0, 5), 3},
        {"executing block 0 chars", with(fn::EXECUTING_BLOCK, 0, 0), 2},
        {"executing block 1025 chars", with(fn::EXECUTING_BLOCK, 1025, 0), 2},
        {"alarm zero count", with(fn::ALARM_MESSAGE, -1, 0, 1, 32), 2},
        {"alarm text length 257", with(fn::ALARM_MESSAGE, -1, 10, 1, 257), 2},
        {"alarm type 14", with(fn::ALARM_MESSAGE, 14, 10, 1, 32), 4},
        {"position type 2", with(fn::POSITION, 2, -1), 3},
        {"position one axis", with(fn::POSITION, 4, 1), 3},
        {"servo load argument", with(fn::SERVO_LOAD, 0, 0), 3},
        {"pmc area 10", with(fn::PMC_READ, 0, 1, 10, 0, 2), 3},
        {"pmc type 3", with(fn::PMC_READ, 0, 1, 9, 3, 2), 4},
        {"pmc past area A", with(fn::PMC_READ, 0, 50, 4, 0, 2), 3},
        {"pmc 1025 bytes", with(fn::PMC_READ, 0, 1024, 9, 0, 2), 2},
        {"pmc reversed", with(fn::PMC_READ, 5, 4, 9, 0, 2), 3},
    };
    for (const auto& c : cases) {
        SimState s = build_sim_state(SimProfile::Series31i);
        auto answer = handle_request(s, c.request);
        EXPECT_EQ(answer.result, c.result) << c.what;
        EXPECT_TRUE(answer.data.empty()) << c.what;
        EXPECT_EQ(answer.function, c.request.function) << c.what;
        EXPECT_EQ(answer.cls, c.request.cls) << c.what;
    }
}

TEST(FocasSimState, ParameterAnswers) {
    SimState s = build_sim_state(SimProfile::Series31i);
    auto all = call(s, fn::PARAMETER_READ, 1320, 1320, -1);
    ASSERT_EQ(all.result, 0);
    // The header is the number (0x0528 is 1320), the axis asked for (ffff is -1, all axes) and the
    // data type. The values 300000, 200000 and 100000 follow, and 29 zero values fill the rest of
    // the 32 slots.
    Bytes expected = hex("00 00 05 28 ff ff 00 03 00 04 93 e0 00 03 0d 40 00 01 86 a0");
    const Bytes rest = zeros(29 * 4);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(all.data, expected);

    auto second_axis = call(s, fn::PARAMETER_READ, 1020, 1020, 2);
    ASSERT_EQ(second_axis.result, 0);
    // Asking for one axis does not shorten the answer: its value moves to the first slot and all
    // 32 slots are still sent. Here that value is 0x59, the letter Y.
    ASSERT_EQ(second_axis.data.size(), 8u + 32u * 4u);
    EXPECT_EQ(Bytes(second_axis.data.begin(), second_axis.data.begin() + 12),
              hex("00 00 03 fc 00 02 00 00 00 00 00 59"));

    auto negative = call(s, fn::PARAMETER_READ, 1321, 1321, 1);
    // Values are two's complement, so fffb6c20 is -300000.
    EXPECT_EQ(Bytes(negative.data.begin() + 8, negative.data.begin() + 12), hex("ff fb 6c 20"));

    SimState small = build_sim_state(SimProfile::Series0i);
    // The limit in numbers depends on the profile. With 8 slots a number takes 8 + 8 * 4 = 40
    // bytes, so 35 of them make 1400 bytes; with 32 slots it takes 136, and 10 of them make 1360.
    EXPECT_EQ(call(small, fn::PARAMETER_READ, 1, 35, -1).result, 3);
    EXPECT_EQ(call(small, fn::PARAMETER_READ, 1, 36, -1).result, 2);
    auto diagnosis = call(small, fn::DIAGNOSIS_READ, 308, 309, -1);
    ASSERT_EQ(diagnosis.result, 0);
    EXPECT_EQ(diagnosis.data.size(), 2u * (8u + 8u * 4u));
    auto parsed = parse_param_data(diagnosis.data, true, 8, 3);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[1].values, (std::vector<std::int32_t>{36, 36, 49}));
}

TEST(FocasSimState, IdentityAndProgramAnswers) {
    SimState s = build_sim_state(SimProfile::Series31i);
    EXPECT_EQ(call(s, fn::SYSINFO).data, hex("02 02 00 20 33 31 20 4d 47 34 32 31 34 32 2e 30 20 33"));
    SimState small = build_sim_state(SimProfile::Series0i);
    auto info = parse_sysinfo(call(small, fn::SYSINFO).data);
    EXPECT_EQ(info->cnc_type, "0");
    EXPECT_EQ(info->series, "D4F1");
    EXPECT_EQ(info->max_axis, 8);
    EXPECT_EQ(info->addinfo, 0x0602);

    EXPECT_EQ(call(s, fn::PROGRAM_NUMBER).data, hex("00 00 0b b8 00 00 0b b8"));
    EXPECT_EQ(parse_program_name(call(s, fn::PROGRAM_NAME).data), "//CNC_MEM/USER/PATH1/O3000");
    // The name ends in a zero byte on the wire, which parse_program_name drops.
    EXPECT_EQ(call(s, fn::PROGRAM_NAME).data.back(), 0);
    // Four bytes per axis, the letter first, and only for the three axes that exist, without
    // filling up to the maximum.
    EXPECT_EQ(call(s, fn::AXIS_NAMES).data, hex("58 00 00 00 59 00 00 00 5a 00 00 00"));
    // Seven 16-bit words; at rest only the mode differs from zero, as it starts at 1.
    EXPECT_EQ(call(s, fn::STATINFO).data, hex("00 01 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(call(s, fn::ALARM).data, hex("00 00 00 00"));

    auto listing = parse_program_entries(call(s, fn::PROGRAM_LIST, 0, 5).data);
    EXPECT_EQ(*listing, (std::vector<ProgramEntry>{{3000, 135, "POCKET DEMO"}, {3001, 95, "FACE PASS"}}));
    // The start number need not exist: the listing begins at the first program not below it, and
    // past the last program the data is empty.
    EXPECT_EQ(parse_program_entries(call(s, fn::PROGRAM_LIST, 3001, 5).data)->size(), 1u);
    EXPECT_TRUE(call(s, fn::PROGRAM_LIST, 4000, 5).data.empty());
}

TEST(FocasSimState, PositionsAtStart) {
    SimState s = build_sim_state(SimProfile::Series31i);
    // Each entry is a 32-bit value, the base 10 and the count of decimals: fffc2f70 is -250000,
    // which with 3 decimals means -250.000. The five slots without an axis hold zero but keep the
    // base and decimals.
    Bytes expected = hex("ff fc 2f 70 00 0a 00 03 ff fd b6 10 00 0a 00 03 ff fc 2f 70 00 0a 00 03");
    for (int i = 0; i < 5; ++i) {
        const Bytes zero = hex("00 00 00 00 00 0a 00 03");
        expected.insert(expected.end(), zero.begin(), zero.end());
    }
    EXPECT_EQ(call(s, fn::POSITION, 1, -1).data, expected);
    auto absolute = parse_scaled_values(call(s, fn::POSITION, 4, -1).data, "position");
    EXPECT_EQ((*absolute)[2], 50.0);
    EXPECT_EQ(call(s, fn::SERVO_LOAD, 1).data.size(), 32u * 8u);
}

TEST(FocasSimState, MacrosAndPmc) {
    SimState s = build_sim_state(SimProfile::Series31i);
    // Macro 503 does not exist. Inside a range that is an entry without a value, not an error for
    // the whole read.
    auto macros = parse_macro_values(call(s, fn::MACRO_READ, 500, 503).data, 500);
    EXPECT_EQ(*macros, (std::vector<MacroValue>{{500, 0.0}, {501, 1250.5}, {502, 100.0}, {503, std::nullopt}}));

    // Sends the double's bits with the high word first. The payload is eight bytes in every call;
    // size_arg changes only the length that is claimed in the fifth argument.
    auto write = [&](double v, std::int32_t size_arg, std::int32_t number = 600) {
        RequestSubPacket w = make_call(fn::MACRO_WRITE, number);
        w.args[4] = size_arg;
        put32(w.payload, static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v) >> 32));
        put32(w.payload, static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v)));
        return handle_request(s, w);
    };
    EXPECT_EQ(write(2.5, 8).result, 0);
    EXPECT_EQ(parse_macro_values(call(s, fn::MACRO_READ, 600, 600).data, 600)->front().value, 2.5);
    EXPECT_EQ(write(std::numeric_limits<double>::quiet_NaN(), 8).result, 5);
    EXPECT_EQ(write(7.0, 4).result, 2);
    // Neither refused write, the NaN nor the wrong length, may touch the stored value.
    EXPECT_EQ(parse_macro_values(call(s, fn::MACRO_READ, 600, 600).data, 600)->front().value, 2.5);
    // New numbers stop at the bound; those that exist still take writes.
    for (std::int32_t n = 1000; s.macros.size() < kMaxSimulatedMacros; ++n) ASSERT_EQ(write(1.0, 8, n).result, 0);
    // The loop creates numbers from 1000 upwards and fewer than 10,000 of them, so 2,000,000 is
    // sure to be new.
    EXPECT_EQ(write(1.0, 8, 2'000'000).result, 3);
    EXPECT_EQ(s.macros.size(), kMaxSimulatedMacros);
    EXPECT_EQ(write(3.5, 8).result, 0);
    EXPECT_EQ(parse_macro_values(call(s, fn::MACRO_READ, 600, 600).data, 600)->front().value, 3.5);

    EXPECT_EQ(call(s, fn::PMC_READ, 2204, 2205, 9, 1, 2).data, hex("02 58"));
    // Three bytes hold one whole 16-bit word, 0x0258 or 600; the odd byte at the end is left out.
    EXPECT_EQ(call(s, fn::PMC_READ, 2204, 2206, 9, 1, 2).data, hex("02 58"));
    EXPECT_EQ(call(s, fn::PMC_READ, 1870, 1877, 9, 2, 2).data, hex("00 00 00 64 00 00 01 f4"));
    EXPECT_EQ(call(s, fn::PMC_READ, 0, 1023, 9, 0, 2).data.size(), 1024u);
    EXPECT_EQ(call(s, fn::PMC_READ, 0, 0, 3, 0, 2).data, hex("01"));
}

TEST(FocasSimState, DemoCycleCountsParts) {
    SimState s = build_sim_state(SimProfile::Series31i);
    start_cycle(s);
    ASSERT_EQ(s.run, 3);
    double seconds = 0;
    bool saw_n40 = false;
    // The 60 second limit ends the loop if no part is ever counted.
    while (s.macros[500] < 1 && seconds < 60) {
        sim_tick(s, 0.1);
        seconds += 0.1;
        // Index 3 is the fourth line, N40. It is checked once, on the first tick that shows it:
        // 0x28 is 40, and the block answer puts the length 3 before the text.
        if (s.line_index == 3 && !saw_n40) {
            saw_n40 = true;
            EXPECT_EQ(call(s, fn::SEQUENCE_NUMBER).data, hex("00 00 00 28"));
            EXPECT_EQ(call(s, fn::EXECUTING_BLOCK, 3).data, hex("00 00 00 03 4e 34 30"));
            EXPECT_EQ(s.actual_feed, 600);
            EXPECT_EQ(s.actual_spindle, 3000);
        }
    }
    EXPECT_TRUE(saw_n40);
    // The tolerance of two ticks covers the 0.1 second step and the rounding in the running sum.
    EXPECT_NEAR(seconds, 22.6, 0.2);
    EXPECT_EQ(s.parameters[6711].values.front(), 1);
    EXPECT_EQ(s.parameters[6712].values.front(), 1);
    EXPECT_EQ(s.run, 3);  // the loop starts again
}

TEST(FocasSimState, IdleMachineNeverMoves) {
    SimState s = build_sim_state(SimProfile::Series31i);
    for (int i = 0; i < 50; ++i) sim_tick(s, 1.0);
    EXPECT_EQ(s.run, 0);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.axes[2].position, 50.0);
    EXPECT_EQ(call(s, fn::ACTUAL_FEED).data, hex("00 00 00 00 00 0a 00 00"));
}

TEST(FocasSimState, SpindleRampsAtSixThousandPerSecond) {
    SimState s = build_sim_state(SimProfile::Series31i);
    s.commanded_spindle = 3000;
    sim_tick(s, 0.25);
    EXPECT_DOUBLE_EQ(s.actual_spindle, 1500);
    // Half a second would add 3000 to the 1500 already reached; the ramp must stop at the
    // commanded 3000, not run on to 4500.
    sim_tick(s, 0.5);
    EXPECT_DOUBLE_EQ(s.actual_spindle, 3000);
}

TEST(FocasSimState, TakeCharsCountsCharacters) {
    EXPECT_EQ(take_chars("N40 G01", 3), "N40");
    // Two characters of two bytes each, so four bytes come back and no character is cut in half.
    EXPECT_EQ(take_chars("\xc3\xa4\xc3\xb6x", 2), "\xc3\xa4\xc3\xb6");
    EXPECT_EQ(take_chars("ab", 10), "ab");
}

}  // namespace
}  // namespace kelm::focas
