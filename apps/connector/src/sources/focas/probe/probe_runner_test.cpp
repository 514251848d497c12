#include <gtest/gtest.h>

#include "focas/fake_control_test_support.hpp"
#include "focas/simulator.hpp"
#include "focas/test_support.hpp"
#include "sources/focas/probe/probe_runner.hpp"

namespace kelm::focas {
namespace {

using json = nlohmann::json;

std::vector<std::string> call_names(const ProbeReport& report) {
    std::vector<std::string> names;
    for (const auto& c : report.calls) names.push_back(c.name);
    return names;
}

std::string screen_value(const ProbeReport& report, std::string_view item) {
    for (const auto& line : report.screen) {
        if (line.item == item) return line.value;
    }
    return "<missing>";
}

TEST(FocasProbe, DefaultRunAgainstTheSimulator) {
    auto sim = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false}).value();
    auto client = FocasClient::open("127.0.0.1", sim->port(), 2000, 2000, true).value();
    const ProbeReport report = run_focas_probe(*client, default_probe_options());
    EXPECT_FALSE(report.aborted);
    EXPECT_EQ(call_names(report), (std::vector<std::string>{"sysinfo",
                                                            "statinfo",
                                                            "axis names",
                                                            "position absolute",
                                                            "position machine",
                                                            "position relative",
                                                            "position distance to go",
                                                            "actual feed",
                                                            "spindle speed",
                                                            "servo load",
                                                            "program numbers",
                                                            "sequence number",
                                                            "program name",
                                                            "executing block",
                                                            "alarm bits",
                                                            "alarm messages",
                                                            "macro #100",
                                                            "macro #500",
                                                            "macro #501",
                                                            "param 1020 axis -1",
                                                            "param 3401 axis 0",
                                                            "param 3741 axis 0",
                                                            "param 6711 axis 0",
                                                            "param 6712 axis 0",
                                                            "diag 308 axis -1",
                                                            "diag 309 axis -1",
                                                            "pmc X0 Byte x4",
                                                            "pmc Y0 Byte x4",
                                                            "pmc R0 Byte x4",
                                                            "pmc D2204 Word x1",
                                                            "snapshot",
                                                            "extended snapshot"}));
    EXPECT_EQ(report.calls[0].function, "01 18");
    EXPECT_EQ(
        report.calls[0].value->dump(),
        R"({"addinfo":514,"axes":"3","cnc_type":"31","max_axis":32,"mt_type":"M","series":"G421","version":"42.0"})");
    EXPECT_EQ(screen_value(report, "controller"), "series 31 M G421, version 42.0, 3 of max 32 axes");
    EXPECT_EQ(screen_value(report, "mode"), "MEM");
    EXPECT_EQ(screen_value(report, "run state"), "****");
    EXPECT_EQ(screen_value(report, "axis Z"),
              "absolute 50.000, machine -250.000, relative 50.000, distance to go 0.000");
    EXPECT_EQ(screen_value(report, "servo load"), "X 0.000, Y 0.000, Z 0.000");
    EXPECT_EQ(screen_value(report, "program running"), "O3000");
    EXPECT_EQ(screen_value(report, "sequence number"), "N10");
    EXPECT_EQ(screen_value(report, "alarm bits"), "0x00000000 ()");
    EXPECT_EQ(screen_value(report, "alarms"), "none");
    EXPECT_EQ(screen_value(report, "macro #501"), "1250.500");
    EXPECT_EQ(screen_value(report, "parameter 1020"), "88, 89, 90");
    EXPECT_EQ(screen_value(report, "pmc D2204"), "D2204=0x258");
    EXPECT_EQ(screen_value(report, "pmc X0"), "X0=0x1 X1=0x0 X2=0x0 X3=0x0");
    // Macro 100 has no value: the read works and shows "invalid".
    EXPECT_EQ(screen_value(report, "macro #100"), "invalid");
    // Parameters 3401 and 3741 exist; every call of the default run works.
    for (const auto& c : report.calls) EXPECT_TRUE(c.ok) << c.name << ": " << c.error.value_or("");
    EXPECT_EQ(report.calls.back().value->at("macros").size(), 3u);
}

TEST(FocasProbe, ConnectionLossAbortsTheRun) {
    SimState state = build_sim_state(SimProfile::Series31i);
    bool lost = false;
    test::FakeControl control([&](const FocasFrame& f) -> std::optional<Bytes> {
        if (f.kind == FrameKind::data_request() &&
            test::called_functions(f) == std::vector<std::uint32_t>{fn::SPINDLE_SPEED}) {
            lost = true;
        }
        if (lost) return std::nullopt;
        return test::sim_answer(state, f, [](std::vector<ResponseSubPacket>& answers) {
            for (auto& a : answers) {
                if (a.function == fn::PROGRAM_NAME) a = ResponseSubPacket{1, a.function, 5, {}};
            }
        });
    });
    auto client = FocasClient::open("127.0.0.1", control.port(), 300, 300, true).value();
    const ProbeReport report = run_focas_probe(*client, default_probe_options());
    ASSERT_EQ(report.calls.size(), 9u);
    EXPECT_EQ(report.calls.back().name, "spindle speed");
    EXPECT_EQ(report.calls.back().error, "Timeout: no answer within 300 ms");
    EXPECT_EQ(report.aborted, "connection lost during 'spindle speed': Timeout: no answer within 300 ms");
    // open and its sysinfo read, then one frame per recorded call; nothing after the loss
    EXPECT_EQ(control.frames().size(), 2u + 9u);
}

TEST(FocasProbe, RefusedPartsAndCncResults) {
    SimState state = build_sim_state(SimProfile::Series31i);
    test::FakeControl control([&](const FocasFrame& f) {
        return test::sim_answer(state, f, [](std::vector<ResponseSubPacket>& answers) {
            for (auto& a : answers) {
                if (a.function == fn::ALARM || a.function == fn::PROGRAM_NAME)
                    a = ResponseSubPacket{1, a.function, 5, {}};
            }
        });
    });
    auto client = FocasClient::open("127.0.0.1", control.port(), 2000, 2000, true).value();
    ProbeOptions options;
    options.pmc = {{PmcArea::D, PmcDataType::DWord, 0, 300}};
    const ProbeReport report = run_focas_probe(*client, options);
    EXPECT_FALSE(report.aborted);
    auto find = [&](std::string_view name) -> const ProbeCall& {
        for (const auto& c : report.calls) {
            if (c.name == name) return c;
        }
        static const ProbeCall none;
        ADD_FAILURE() << "no call " << name;
        return none;
    };
    const auto& name = find("program name");
    EXPECT_FALSE(name.ok);
    EXPECT_EQ(name.error, "program name: CNC returned 5 (EW_DATA)");
    EXPECT_EQ(name.ew_code, 5);
    EXPECT_EQ(screen_value(report, "program name"), "<missing>");
    const auto& pmc = find("pmc D0 DWord x300");
    EXPECT_EQ(pmc.error, "Invalid argument: PMC reads take 1 to 1024 bytes");
    EXPECT_FALSE(pmc.ew_code);
    const auto& snapshot = find("snapshot");
    EXPECT_FALSE(snapshot.ok);
    EXPECT_EQ(snapshot.error, "refused: alarm (alarm: CNC returned 5 (EW_DATA))");
    EXPECT_EQ(snapshot.value->at("alarm_bits").dump(),
              R"j({"data":{"code":5,"message":"alarm: CNC returned 5 (EW_DATA)"},"status":"failed"})j");
    const auto& extended = find("extended snapshot");
    EXPECT_EQ(extended.error, "refused: program name (program name: CNC returned 5 (EW_DATA))");
    EXPECT_EQ(extended.value->at("macros"), json::array());
}

TEST(FocasProbe, ScreenForms) {
    const std::pair<std::optional<double>, std::string> numbers[] = {
        {12.5, "12.500"},
        {0.0, "0.000"},
        {1.23456, "1.23456"},
        {-0.0005, "-0.0005"},
        {std::nullopt, "invalid"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(screen_number(value), text);
    EXPECT_EQ(join_decimal_values({1, -2, 30}), "1, -2, 30");
    EXPECT_EQ(join_decimal_values({}), "");
    EXPECT_EQ(axis_label(AxisName{'Z', '1'}), "Z1");
    std::vector<ProbeCall> calls(1);
    calls[0].ok = true;
    mark_last_call_refused(calls, {});
    EXPECT_TRUE(calls[0].ok);
    mark_last_call_refused(calls, {"a (x)", "b (y)"});
    EXPECT_FALSE(calls[0].ok);
    EXPECT_EQ(calls[0].error, "refused: a (x), b (y)");
}

TEST(FocasProbe, ValueForms) {
    StatInfo status = parse_statinfo(test::hex("00 01 00 09 00 00 00 01 00 00 00 00 00 00")).value();
    EXPECT_EQ(
        statinfo_to_json(status).dump(),
        R"({"alarm":"none","aut":"memory","edit":"not_editing","emergency":"normal","motion":"none","mstb":"fin","run":{"unknown":9}})");
    EXPECT_EQ(optional_floats_to_json({1.5, std::nullopt, std::numeric_limits<double>::quiet_NaN()}).dump(),
              "[1.5,null,null]");
    EXPECT_EQ(axis_names_to_json({{'X', std::nullopt}}).dump(), R"([{"name":"X","suffix":null}])");
    EXPECT_EQ(alarms_to_json({{1, AlarmType::from_wire(20), 0, std::nullopt}}).dump(),
              R"([{"alarm_type":{"unknown":20},"axis":0,"number":1,"text":null}])");
    std::vector<std::string> warnings;
    EXPECT_FALSE(reading_values_or_warn(std::unexpected(ReadFailure{"boom", std::nullopt}), warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{"boom"});
}

// Axis characters arrive as Latin-1 bytes; the label and the report JSON must carry them as UTF-8.
TEST(FocasProbe, AxisNamesAsUtf8) {
    struct Case {
        AxisName axis;
        std::string label;
        std::string report_json;
    };
    const Case cases[] = {
        {{'X', std::nullopt}, "X", R"([{"name":"X","suffix":null}])"},
        {{'Z', '1'}, "Z1", R"([{"name":"Z","suffix":"1"}])"},
        {{'\xC4', std::nullopt}, "\xC3\x84", "[{\"name\":\"\xC3\x84\",\"suffix\":null}]"},
        {{'A', '\xC4'}, "A\xC3\x84", "[{\"name\":\"A\",\"suffix\":\"\xC3\x84\"}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(axis_label(c.axis), c.label);
        EXPECT_EQ(axis_names_to_json({c.axis}).dump(), c.report_json);
    }
}

TEST(FocasProbe, ReportDocument) {
    ProbeReport report;
    report.host = "cnc";
    report.port = 8193;
    report.options.exec_block_chars = 64;
    report.options.params = {{1020, -1}};
    report.options.pmc = {{PmcArea::D, PmcDataType::DWord, 1870, 2}};
    report.calls.push_back(ProbeCall{"actual feed", "01 24", true, json(12.0), std::nullopt, std::nullopt});
    report.calls.push_back(ProbeCall{"alarm bits", "01 1a", false, std::nullopt, "alarm: CNC returned 1 (EW_FUNC)", 1});
    report.add_screen("actual feed", "12.000");
    EXPECT_EQ(report.serialize(),
              R"j({
  "format": "focas-probe/1",
  "host": "cnc",
  "port": 8193,
  "options": {
    "macros": [],
    "params": [
      {
        "number": 1020,
        "axis": -1
      }
    ],
    "diags": [],
    "pmc": [
      {
        "area": "d",
        "data_type": "d_word",
        "address": 1870,
        "count": 2
      }
    ],
    "list_programs": false,
    "exec_block_chars": 64
  },
  "aborted": null,
  "calls": [
    {
      "name": "actual feed",
      "function": "01 24",
      "ok": true,
      "value": 12.0,
      "error": null,
      "ew_code": null
    },
    {
      "name": "alarm bits",
      "function": "01 1a",
      "ok": false,
      "value": null,
      "error": "alarm: CNC returned 1 (EW_FUNC)",
      "ew_code": 1
    }
  ],
  "screen": [
    {
      "item": "actual feed",
      "value": "12.000"
    }
  ]
})j");
}

}  // namespace
}  // namespace kelm::focas
