#include "sources/focas/probe/focas_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "focas/simulator.hpp"
#include "sources/focas/focas_standin_test_support.hpp"

namespace kelm::sources::focas {
namespace {

namespace fs = std::filesystem;
namespace proto = kelm::focas;
using testing::focas_standin;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string parse_error(std::vector<std::string> args) {
    auto r = parse_probe_options(args);
    return r ? "<parsed>" : r.error();
}

ProbeCommandOptions parse_ok(std::vector<std::string> args) {
    auto r = parse_probe_options(args);
    EXPECT_TRUE(r && *r) << (r ? "help" : r.error());
    return r && *r ? **r : ProbeCommandOptions{};
}

TEST(FocasProbeOptions, Refusals) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "--host is required"},
        {{"--host"}, "--host needs a value"},
        {{"--host", "h", "--tolerance"}, "--tolerance needs a value"},
        {{"10.0.0.5"}, "unknown option '10.0.0.5'"},
        {{"--host", "h", "--port", "65536"}, "--port must be a number 0-65535, got '65536'"},
        {{"--host", "h", "--port", "-1"}, "--port must be a number 0-65535, got '-1'"},
        {{"--host", "h", "--port", " 80"}, "--port must be a number 0-65535, got ' 80'"},
        {{"--host", "h", "--timeout-ms", "5s"}, "--timeout-ms must be a number, got '5s'"},
        {{"--host", "h", "--tolerance", "nan"}, "--tolerance must be 0 or more, got 'nan'"},
        {{"--host", "h", "--tolerance", "inf"}, "--tolerance must be 0 or more, got 'inf'"},
        {{"--host", "h", "--tolerance", "-0.1"}, "--tolerance must be 0 or more, got '-0.1'"},
        {{"--host", "h", "--macros", "0"}, "macro number '0' is not 1 or more"},
        {{"--host", "h", "--macros", "100, x1 "}, "macro number 'x1' is not 1 or more"},
        {{"--host", "h", "--param", "1020:x"}, "parameter axis 'x' is not a number (-1 = all axes)"},
        {{"--host", "h", "--diag", "abc"}, "diagnosis number 'abc' is not a number"},
        {{"--host", "h", "--param", "a:b:c"}, "parameter number 'a' is not a number"},
        {{"--host", "h", "--pmc", "R:100:BYTE"}, "PMC type 'BYTE' is not byte, word or dword"},
        {{"--host", "h", "--pmc", "R"}, "--pmc 'R' needs an address: AREA:ADDR"},
        {{"--host", "h", "--pmc", "R:1:byte:2:3"}, "--pmc 'R:1:byte:2:3' has too many parts"},
        {{"--host", "h", "--pmc", "Q:1"}, "PMC area 'Q' is not one of G F Y X A R T K C D"},
        {{"--host", "h", "--pmc", "R: x"}, "PMC address in 'R: x' is not a number"},
        {{"--host", "h", "--pmc", "R:1:word:many"}, "PMC count 'many' is not a number"},
        // An invalid option ends the reading before a later help.
        {{"--port", "x", "-h"}, "--port must be a number 0-65535, got 'x'"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(parse_error(args), want) << ::testing::PrintToString(args);
}

TEST(FocasProbeOptions, Values) {
    auto o = parse_ok({"--host", "--port"});
    EXPECT_EQ(o.host, "--port");
    EXPECT_EQ(o.port, 8193);
    EXPECT_EQ(o.macros, (std::vector<std::uint32_t>{100, 500, 501}));
    EXPECT_EQ(o.params.size(), 5u);
    EXPECT_EQ(o.tolerance_mm, 0.001);

    o = parse_ok({"--host", "", "--port", "+80", "--tolerance", "0", "--macros", "100, ,500", "--macros", "7"});
    EXPECT_EQ(o.host, "");
    EXPECT_EQ(o.port, 80);
    EXPECT_EQ(o.tolerance_mm, 0.0);
    EXPECT_EQ(o.macros, std::vector<std::uint32_t>{7});
    EXPECT_TRUE(parse_ok({"--host", "h", "--macros", " "}).macros.empty());
    EXPECT_EQ(parse_ok({"--host", "h", "--tolerance", "1e-3"}).tolerance_mm, 1e-3);

    o = parse_ok({"--host", "h", "--param", " 6711 ", "--param", "1020 : -1", "--diag", "308", "--pmc", "r:100",
                  "--pmc", "D:2204:word:3", "--programs"});
    EXPECT_EQ(o.params, (std::vector<NumberAxis>{{6711, 0}, {1020, -1}}));
    EXPECT_EQ(o.diags, (std::vector<NumberAxis>{{308, 0}}));
    ASSERT_EQ(o.pmc.size(), 2u);
    EXPECT_EQ(o.pmc[0], (proto::PmcRange{proto::PmcArea::R, proto::PmcDataType::Byte, 100, 1}));
    EXPECT_EQ(o.pmc[1], (proto::PmcRange{proto::PmcArea::D, proto::PmcDataType::Word, 2204, 3}));
    EXPECT_TRUE(o.list_programs);

    auto help = parse_probe_options(std::vector<std::string>{"--host", "h", "-h", "--bogus"});
    ASSERT_TRUE(help);
    EXPECT_FALSE(*help);
}

TEST(FocasProbeUsage, IsPrintedWhole) {
    EXPECT_EQ(focas_probe_usage().size(), 2130u);
    std::ostringstream out, err;
    EXPECT_EQ(run_focas_probe_command(std::vector<std::string>{"--help"}, out, err), 0);
    EXPECT_EQ(out.str(), focas_probe_usage());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(run_focas_probe_command(std::vector<std::string>{"cnc"}, out, err), 2);
    EXPECT_EQ(err.str(), "unknown option 'cnc'\n\n" + std::string(focas_probe_usage()) + "\n");
}

FocasReading reading(std::vector<core::TelemetryAxesItem> axes) {
    FocasReading r;
    r.mode = 1;
    r.axes = std::move(axes);
    return r;
}

TEST(FocasProbeComparison, Rows) {
    auto n = reading({{"X", 1.0, "mm"}, {"Y", 2.0, "mm"}, {"Z", 3.0, "mm"}});
    auto l = reading({{"X", 1.001, "mm"}, {"Y", 2.0011, "mm"}});
    n.spindle_speed = 1200;
    l.spindle_speed = 1200.4;
    const auto rows = compare_readings(n, l, 0.001);
    auto row = [&](std::string_view item) {
        for (const auto& r : rows)
            if (r.item == item) return r;
        ADD_FAILURE() << item;
        return ComparisonRow{};
    };
    EXPECT_EQ(row("mode (aut)"), (ComparisonRow{"mode (aut)", "1 (MEM)", "1 (MEM)", true}));
    EXPECT_EQ(row("axis count"), (ComparisonRow{"axis count", "3", "2", false}));
    EXPECT_EQ(row("axis X absolute (mm)"), (ComparisonRow{"axis X absolute (mm)", "1.0000", "1.0010", true}));
    EXPECT_FALSE(row("axis Y absolute (mm)").same);
    EXPECT_EQ(row("axis 3 name"), (ComparisonRow{"axis 3 name", "Z", "-", false}));
    EXPECT_EQ(row("axis Z absolute (mm)"), (ComparisonRow{"axis Z absolute (mm)", "3.0000", "-", false}));
    EXPECT_EQ(row("spindle speed"), (ComparisonRow{"spindle speed", "1200", "1200.4", true}));
    EXPECT_EQ(row("first alarm number"), (ComparisonRow{"first alarm number", "-", "-", true}));
    EXPECT_EQ(row("first alarm message"), (ComparisonRow{"first alarm message", "-", "-", true}));
    EXPECT_EQ(row("alarm bits"), (ComparisonRow{"alarm bits", "-", "-", true}));
    EXPECT_EQ(rows.front().item, "mode (aut)");
    EXPECT_EQ(rows.back().item, "first alarm message");

    n.spindle_speed = 1200.5;
    l.spindle_speed = 1200;
    n.mode = 12;
    l.mode = -1;
    n.alarms = {{" OVERHEAT  ", "OH", 0, 1001}};
    l.alarms = {{"OVERHEAT", std::nullopt, std::nullopt, 1001}};
    const auto more = compare_readings(n, l, 5.0);
    EXPECT_EQ(more[0], (ComparisonRow{"mode (aut)", "12 (?)", "-1 (?)", false}));
    for (const auto& r : more) {
        if (r.item == "spindle speed") EXPECT_FALSE(r.same);
        if (r.item == "first alarm message") EXPECT_EQ(r, (ComparisonRow{r.item, "OVERHEAT", "OVERHEAT", true}));
    }
}

TEST(FocasProbeComparison, TableAndFile) {
    auto n = reading({{"X", 1.0, "mm"}});
    auto l = reading({{"X", 1.0, "mm"}});
    n.read_warnings = {"nw"};
    const auto rows = compare_readings(n, l, 0.001);
    const auto table = render_comparison(rows, n, l, "lib.so");
    EXPECT_TRUE(
        table.starts_with("\nNative client vs FOCAS2 library (lib.so)\n  item                  native   library  \n"))
        << table;
    EXPECT_NE(table.find("  mode (aut)            1 (MEM)  1 (MEM)  ok\n"), std::string::npos) << table;
    EXPECT_TRUE(table.ends_with("\n\n  native read warning: nw\n\nNative and library values agree.\n")) << table;
    const auto json = nlohmann::json::parse(comparison_json(rows, n, l, "lib.so", 0.001));
    EXPECT_EQ(json["library"], "lib.so");
    EXPECT_EQ(json["native_warnings"], nlohmann::json::array({"nw"}));
    EXPECT_EQ(json["tolerance_mm"], 0.001);
    const auto text = comparison_json(rows, n, l, "lib.so", 0.001);
    EXPECT_LT(text.find("\"library\":"), text.find("\"library_warnings\":"));
    // Each row object lists item, library, native, same.
    const auto item = text.find("\"item\":");
    const auto library = text.find("\"library\":", item);
    const auto native = text.find("\"native\":", item);
    const auto same = text.find("\"same\":", item);
    EXPECT_LT(item, library);
    EXPECT_LT(library, native);
    EXPECT_LT(native, same);

    l.axes[0].position = 2;
    const auto differ = render_comparison(compare_readings(n, l, 0.001), n, l, "lib.so");
    EXPECT_TRUE(
        differ.ends_with("\n1 value(s) differ. Positions of a moving machine and spindle speed differ between "
                         "two reads; compare idle, hold or alarm states.\n"));
}

// Texts the control sent are written with their control characters as
// \xNN: an escape sequence would clear the operator's screen, a line feed
// forge a line of the listing.
TEST(FocasProbeText, ControlCharactersFromTheControlAreShownEscaped) {
    proto::ProbeReport report;
    report.screen = {{"program", "\x1b[2J\x1b]0;owned\x07O1234\n  ok   fake"},
                     {"axis \x1b"
                      "c",
                      "1.0"}};
    report.calls = {{"statinfo", "01 19", false, std::nullopt, std::string("EW_\x7f\xc2\x9b\xc3\xa9"), std::nullopt}};
    report.aborted = "gone\r";
    EXPECT_EQ(render_probe_text("cnc", 8193, report),
              "FOCAS probe of cnc:8193\n\nCompare with the CNC screen\n"
              "  program     \\x1B[2J\\x1B]0;owned\\x07O1234\\x0A  ok   fake\n  axis \\x1Bc  1.0\n\nEvery call\n"
              "  FAIL statinfo [01 19]: EW_\\x7F\\x9B\xc3\xa9\n\nStopped early: gone\\x0D\n\n1 calls, 1 failed\n");
}

TEST(FocasProbeText, Layout) {
    proto::ProbeReport report;
    report.calls = {{"sysinfo", "01 18", true, std::nullopt, std::string("late"), std::nullopt},
                    {"statinfo", "01 19", false, std::nullopt, std::string("EW_FUNC"), std::nullopt}};
    EXPECT_EQ(render_probe_text("cnc", 8193, report),
              "FOCAS probe of cnc:8193\n\nCompare with the CNC screen\n\nEvery call\n"
              "  ok   sysinfo [01 18]: late\n  FAIL statinfo [01 19]: EW_FUNC\n\n2 calls, 1 failed\n");
    report.screen = {{"mode", "MEM"}, {"run state", "STOP"}};
    report.aborted = "link lost";
    EXPECT_EQ(render_probe_text("cnc", 1, report),
              "FOCAS probe of cnc:1\n\nCompare with the CNC screen\n  mode       MEM\n  run state  STOP\n\nEvery call\n"
              "  ok   sysinfo [01 18]: late\n  FAIL statinfo [01 19]: EW_FUNC\n\nStopped early: link lost\n\n"
              "2 calls, 1 failed\n");
}

// A probe run in a temporary directory against a simulator on loopback.
class ProbeRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = proto::start_focas_simulator(proto::SimulatorConfig{.run_demo = false});
        ASSERT_TRUE(started) << started.error();
        sim_ = std::move(*started);
        dir_ = fs::temp_directory_path() / ("focas-probe-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    int run(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "--host",       "127.0.0.1", "--port", std::to_string(sim_->port()), "--out", (dir_ / "out").string(),
            "--timeout-ms", "2000"};
        args.insert(args.end(), extra.begin(), extra.end());
        out_.str("");
        err_.str("");
        return run_focas_probe_command(args, out_, err_);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    std::unique_ptr<proto::SimulatorHandle> sim_;
    fs::path dir_;
    std::ostringstream out_, err_;
};

TEST_F(ProbeRunTest, WithoutLibraryWritesTheReportsAndSkips) {
    ASSERT_EQ(run({}), 0) << err_.str();
    EXPECT_EQ(files(), (std::vector<std::string>{"probe-capture.json", "probe-report.json", "probe-report.txt"}));
    const auto out = out_.str();
    EXPECT_TRUE(out.starts_with("FOCAS probe of 127.0.0.1:" + std::to_string(sim_->port()) + "\n\n"));
    EXPECT_TRUE(
        out.ends_with("\nLibrary comparison skipped: no FOCAS2 library given (--library PATH) or found beside "
                      "the binary.\n\nReport and capture written to " +
                      (dir_ / "out").string() + "\n"));
    EXPECT_TRUE(out.starts_with(slurp(dir_ / "out" / "probe-report.txt")));
    const auto capture = nlohmann::json::parse(slurp(dir_ / "out" / "probe-capture.json"));
    EXPECT_EQ(capture["format"], "focas-capture/1");
    EXPECT_EQ(capture["meta"]["os"], "windows");
    EXPECT_EQ(capture["meta"]["port"], sim_->port());
    EXPECT_EQ(capture["meta"]["tool"], "kelm-loom 2.2.0 focas-probe");
    EXPECT_TRUE(capture["meta"].contains("controller"));
    // The adapter poll's frames are left out; the close's are kept last.
    bool poll_frame = false;
    for (const auto& f : capture["exchanges"]) poll_frame = poll_frame || f["label"] == "adapter poll";
    EXPECT_FALSE(poll_frame);
    EXPECT_EQ(capture["exchanges"].back()["label"], "close");
    const auto report = nlohmann::json::parse(slurp(dir_ / "out" / "probe-report.json"));
    EXPECT_EQ(report["format"], "focas-probe/1");
    EXPECT_TRUE(slurp(dir_ / "out" / "probe-report.json").ends_with("}\n"));
}

TEST_F(ProbeRunTest, RefusedConnectionKeepsOnlyTheCapture) {
    proto::stop_focas_simulator(*sim_);
    ASSERT_EQ(run({}), 2);
    EXPECT_EQ(files(), std::vector<std::string>{"probe-capture.json"});
    EXPECT_TRUE(err_.str().starts_with("cannot connect to 127.0.0.1:" + std::to_string(sim_->port()) + ": "));
    EXPECT_NE(err_.str().find("frame(s) exchanged before the failure are in " +
                              (dir_ / "out" / "probe-capture.json").string() + "\n"),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(out_.str(), "");
    const auto capture = nlohmann::json::parse(slurp(dir_ / "out" / "probe-capture.json"));
    EXPECT_FALSE(capture["meta"].contains("controller"));
}

TEST_F(ProbeRunTest, LibraryThatAgrees) {
    ASSERT_EQ(run({"--library", focas_standin("full")}), 0) << out_.str() << err_.str();
    EXPECT_NE(out_.str().find("\nNative and library values agree.\n\nReport and capture written to "),
              std::string::npos)
        << out_.str();
    const auto cmp = nlohmann::json::parse(slurp(dir_ / "out" / "library-comparison.json"));
    EXPECT_EQ(cmp["library"], focas_standin("full"));
    EXPECT_EQ(cmp["rows"][0]["item"], "mode (aut)");
}

TEST_F(ProbeRunTest, LibraryThatDiffers) {
    // Without cnc_acts the library reading has no spindle speed.
    sim_->with_state([](proto::SimState& s) { s.actual_spindle = s.commanded_spindle = 0; });
    ASSERT_EQ(run({"--library", focas_standin("no_acts")}), 1) << out_.str() << err_.str();
    EXPECT_NE(out_.str().find("1 value(s) differ."), std::string::npos) << out_.str();
    EXPECT_TRUE(fs::exists(dir_ / "out" / "library-comparison.json"));
}

TEST_F(ProbeRunTest, NamedLibraryThatFailsEndsWithTwo) {
    ASSERT_EQ(run({"--library", focas_standin("no_absolute")}), 2);
    EXPECT_TRUE(err_.str().starts_with("\nFOCAS2 library comparison failed (" + focas_standin("no_absolute") +
                                       "): FOCAS2 library lacks symbol cnc_absolute: "))
        << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "out" / "library-comparison.json"));
    EXPECT_TRUE(out_.str().ends_with("\nReport and capture written to " + (dir_ / "out").string() + "\n"));
}

TEST_F(ProbeRunTest, DirectoryThatCannotBeCreated) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    std::ostringstream out, err;
    const std::vector<std::string> args = {"--host", "h", "--out", (dir_ / "file" / "sub").string()};
    EXPECT_EQ(run_focas_probe_command(args, out, err), 2);
    EXPECT_TRUE(err.str().starts_with("cannot create " + (dir_ / "file" / "sub").string() + ": ")) << err.str();
}

}  // namespace
}  // namespace kelm::sources::focas
