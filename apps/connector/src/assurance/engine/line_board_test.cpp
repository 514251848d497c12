#include "assurance/engine/line_board.hpp"

#include <gtest/gtest.h>

#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/joblog_rows_test_support.hpp"
#include "assurance/engine/line_board_json.hpp"

namespace kelm::assurance {
namespace {

using testing::add_job;
using testing::at;
using testing::EngineBench;
using namespace std::chrono_literals;

TEST(BoardWindow, TheShiftHoldingNowElseTheLocalDay) {
    AssuranceConfig settings;
    settings.timezone = "Europe/Berlin";
    settings.shifts = {{"early", "06:00", "14:00"}, {"night", "22:00", "06:00"}, {"broken", "6 am", "07:00"}};
    struct Case {
        const char* now;  // Berlin is UTC+1 on these days
        const char* name;
        const char* from;
        const char* to;
    } cases[] = {
        // 02:00: the night shift that began yesterday.
        {"2026-10-30T01:00:00Z", "night", "2026-10-29T21:00:00Z", "2026-10-30T05:00:00Z"},
        // 06:00 exactly: the early shift, the night one has ended.
        {"2026-10-30T05:00:00Z", "early", "2026-10-30T05:00:00Z", "2026-10-30T13:00:00Z"},
        // 14:00 exactly: no shift, so the local day.
        {"2026-10-30T13:00:00Z", "day", "2026-10-29T23:00:00Z", "2026-10-30T23:00:00Z"},
        {"2026-10-30T21:30:00.5Z", "night", "2026-10-30T21:00:00Z", "2026-10-31T05:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto w = board_window(settings, at(c.now));
        EXPECT_EQ(w.name, c.name) << c.now;
        EXPECT_EQ(core::format_rfc3339(w.from), c.from) << c.now;
        EXPECT_EQ(core::format_rfc3339(w.to), c.to) << c.now;
    }
    settings.shifts.clear();
    EXPECT_EQ(board_window(settings, at("2026-10-30T13:00:00Z")).name, "day");
}

printer::PrinterSnapshot snapshot(const std::string& id, std::optional<std::string> line, bool enabled = true,
                                  const std::string& protocol = "tsc", const std::string& verify = "") {
    std::string json = R"({"id":")" + id + R"(","protocol":")" + protocol +
                       R"(","transport":{"kind":"tcp","host":"127.0.0.1","port":9100})";
    if (line) json += R"(,"line":")" + *line + "\"";
    if (!verify.empty()) json += R"(,"verify":{"method":")" + verify + "\"}";
    json += "}";
    auto config = printer::PrinterConfig::from_json_text(json);
    if (!config) throw std::runtime_error(config.error().with_path());
    config->enabled = enabled;
    printer::PrinterSnapshot s;
    s.config = std::move(*config);
    s.connected = enabled;
    s.confirms = printer::driver::ConfirmLevel::acked;
    return s;
}

AssuranceConfig board_settings() {
    AssuranceConfig settings;
    ScannerConfig s2;
    s2.id = "S2";
    s2.line = "L2";
    s2.printer = "c";
    ScannerConfig s0;
    s0.id = "S0";
    settings.scanners = {s2, s0};
    return settings;
}

class LineBoardTest : public ::testing::Test {
protected:
    LineBoardTest() {
        auto& log = *bench.job_log;
        // Before the window.
        add_job(log, {.ts = "2026-10-29T23:00:00.000Z", .printer = "a", .line = "L1"});
        // a: one on another line, a coded job, then one without a code,
        // then a failure.
        add_job(log, {.ts = "2026-10-30T11:20:00.000Z", .printer = "a", .line = "L2"});
        add_job(log, {.ts = "2026-10-30T08:00:00.000Z",
                      .printer = "a",
                      .line = "L1",
                      .verify = "verified",
                      .code = "A1",
                      .message = "coded",
                      .lot = "LOT-1"});
        add_job(log, {.ts = "2026-10-30T11:30:00.000Z",
                      .printer = "a",
                      .line = "L1",
                      .verify = "unverified",
                      .code = "",
                      .message = "plain",
                      .order = "SO-2",
                      .batch = "B2",
                      .lot = "LOT-2",
                      .product = "P2"});
        add_job(log, {.ts = "2026-10-30T11:40:00.000Z", .printer = "a", .line = "L1", .status = "timeout"});
        add_job(log, {.ts = "2026-10-30T11:00:00.000Z", .printer = "e", .line = "L1", .code = "E1"});
        add_job(log, {.ts = "2026-10-30T11:00:00.000Z", .printer = "gone", .line = "L1"});
        add_job(log, {.ts = "2026-10-30T11:00:00.000Z", .printer = "f", .code = "F1"});

        auto& engine = *bench.engine;
        engine.record_printer_state("a", "L1", PrinterState::up, "job ok", std::nullopt, std::nullopt);
        engine.record_printer_state("b", "L1", PrinterState::fault, "ribbon out", "ribbon out", std::nullopt);
        engine.record_printer_state("c", "L2", PrinterState::down, "connection refused", std::nullopt, std::nullopt);
        engine.record_printer_state("e", "L1", PrinterState::down, "cable", std::nullopt, std::nullopt);
        engine.record_printer_state("g", "L3", PrinterState::up, "job ok", std::nullopt, std::nullopt);
        for (int i = 0; i < 3; ++i)
            engine.verify_print(UnverifiedPrint{"g", {}, "missed", "L3", "G", std::nullopt, "missed", 0});
        engine.expect_scan(PendingVerification{"a", "WAIT", {}, "L1", std::nullopt, bench.t0 + 60s, 999}, bench.t0);
        engine.on_scan(testing::scan("STRAY", std::nullopt, "L2"), bench.t0);
    }

    LineBoard board(const std::optional<std::string>& line = std::nullopt) {
        auto b = build_line_board(*bench.engine, printers, line, now);
        EXPECT_TRUE(b.has_value()) << b.error().chain();
        return b.value_or(LineBoard{});
    }
    static const BoardLine* find_line(const LineBoard& b, const std::optional<std::string>& name) {
        for (const auto& l : b.lines)
            if (l.line == name) return &l;
        return nullptr;
    }
    static const BoardPrinter& find_printer(const BoardLine& l, const std::string& id) {
        for (const auto& p : l.printers)
            if (p.id == id) return p;
        throw std::runtime_error("no printer " + id);
    }

    EngineBench bench{board_settings()};
    std::vector<printer::PrinterSnapshot> printers = {snapshot("a", "L1", true, "zebra", "scan"),
                                                      snapshot("b", "L1", true, "markem_imaje", "printer"),
                                                      snapshot("c", "L2"),
                                                      snapshot("d", "L2"),
                                                      snapshot("e", "L1", false),
                                                      snapshot("f", std::nullopt),
                                                      snapshot("g", "L3")};
    core::Instant now = at("2026-10-30T12:00:00Z");
};

TEST_F(LineBoardTest, PrintersCarryTheirStateLastJobsAndCounts) {
    const auto b = board();
    EXPECT_EQ(b.generated_at, "2026-10-30T12:00:00.000Z");
    EXPECT_EQ(b.window.name, "day");
    std::vector<std::optional<std::string>> order;
    for (const auto& l : b.lines) order.push_back(l.line);
    EXPECT_EQ(order, (std::vector<std::optional<std::string>>{std::nullopt, "L1", "L2", "L3"}));

    const auto& l1 = *find_line(b, "L1");
    std::vector<std::string> ids;
    for (const auto& p : l1.printers) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "e"}));

    const auto& a = find_printer(l1, "a");
    EXPECT_EQ(a.state, "up");
    EXPECT_TRUE(a.since.has_value());
    EXPECT_FALSE(a.fault.has_value());
    EXPECT_EQ(a.protocol, "zebra");
    EXPECT_EQ(a.verify, "scan");
    EXPECT_EQ(a.last_job_at, "2026-10-30T11:40:00.000Z");
    EXPECT_EQ(a.last_job_status, "timeout");
    // The context of the newest good job; the code of the newest good one
    // that has a code.
    EXPECT_EQ(a.message, "plain");
    EXPECT_EQ(a.order, "SO-2");
    EXPECT_EQ(a.batch, "B2");
    EXPECT_EQ(a.lot, "LOT-2");
    EXPECT_EQ(a.product, "P2");
    EXPECT_EQ(a.last_code, "A1");
    EXPECT_EQ(a.last_code_at, "2026-10-30T08:00:00.000Z");
    EXPECT_EQ(a.last_code_verify, "verified");
    // Without a filter every job of the window counts, whatever its line.
    EXPECT_EQ(a.counts, (printer::JobCounts{4, 3, 1, 1, 1, 0}));
    EXPECT_EQ(a.jobs_last_hour, 3u);
    EXPECT_DOUBLE_EQ(a.verification_rate.value(), 0.5);
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.confirms, printer::driver::ConfirmLevel::acked);

    const auto& bp = find_printer(l1, "b");
    EXPECT_EQ(bp.state, "fault");
    EXPECT_EQ(bp.fault, "ribbon out");
    EXPECT_EQ(bp.verify, "printer");
    EXPECT_FALSE(bp.verification_rate.has_value());
    EXPECT_FALSE(bp.last_job_at.has_value());

    // Disabled whatever the engine holds, its jobs still shown.
    const auto& e = find_printer(l1, "e");
    EXPECT_EQ(e.state, "disabled");
    EXPECT_FALSE(e.since.has_value());
    EXPECT_FALSE(e.fault.has_value());
    EXPECT_EQ(e.last_code, "E1");
    EXPECT_EQ(e.counts.jobs, 1u);
    EXPECT_FALSE(e.enabled);

    const auto& l2 = *find_line(b, "L2");
    EXPECT_EQ(find_printer(l2, "c").state, "down");
    EXPECT_EQ(find_printer(l2, "c").fault, "connection refused");
    EXPECT_EQ(find_printer(l2, "d").state, "unknown");
    EXPECT_FALSE(find_printer(l2, "d").since.has_value());
}

TEST_F(LineBoardTest, LinesSumTheirPrintersAndTakeTheWorstStatus) {
    const auto b = board();
    const auto& none = *find_line(b, std::nullopt);
    EXPECT_EQ(none.status, "ok");
    EXPECT_EQ(none.pending, 1u);  // every waiting read-back
    ASSERT_EQ(none.scanners.size(), 1u);
    EXPECT_EQ(none.scanners[0].id, "S0");

    const auto& l1 = *find_line(b, "L1");
    EXPECT_EQ(l1.status, "warning");
    EXPECT_EQ(l1.pending, 1u);
    EXPECT_EQ(l1.counts.jobs, 5u);
    EXPECT_EQ(l1.jobs_last_hour, 4u);
    EXPECT_EQ(l1.jobs_per_hour, 4.0);
    EXPECT_TRUE(l1.scanners.empty());

    const auto& l2 = *find_line(b, "L2");
    EXPECT_EQ(l2.status, "down");
    EXPECT_EQ(l2.unexpected_scans, 1u);
    EXPECT_EQ(l2.pending, 0u);
    EXPECT_FALSE(l2.verification_rate.has_value());
    ASSERT_EQ(l2.scanners.size(), 1u);
    const auto& s2 = l2.scanners[0];
    EXPECT_EQ(s2.id, "S2");
    EXPECT_EQ(s2.reads, 0u);
    EXPECT_FALSE(s2.connected);
    EXPECT_EQ(s2.printer, "c");

    const auto& l3 = *find_line(b, "L3");
    EXPECT_EQ(l3.unverified_streak, 3u);
    EXPECT_EQ(l3.status, "alarm");

    // A down printer outranks the streak; the streak outranks a fault.
    bench.engine->record_printer_state("g", "L3", PrinterState::down, "cable", std::nullopt, std::nullopt);
    EXPECT_EQ(find_line(board(), "L3")->status, "down");
    bench.engine->record_printer_state("g", "L3", PrinterState::fault, "ink", "ink", std::nullopt);
    EXPECT_EQ(find_line(board(), "L3")->status, "alarm");
    bench.engine->reset_streak("L3");
    EXPECT_EQ(find_line(board(), "L3")->status, "warning");
}

TEST_F(LineBoardTest, AFilterKeepsItsLineAndOnlyTheJobsRecordedOnIt) {
    const auto b = board("L1");
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0].line, "L1");
    EXPECT_EQ(find_printer(b.lines[0], "a").counts.jobs, 3u);
    EXPECT_TRUE(board("l1").lines.empty());
    EXPECT_TRUE(board("").lines.empty());
    printers.clear();
    const auto empty = board();
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_EQ(empty.window.name, "day");
}

TEST_F(LineBoardTest, TheJsonFormsSortTheirMembersAndTrimWindowFractions) {
    const auto b = board();
    const auto json = line_board_to_json(b);
    EXPECT_EQ(json["generated_at"], "2026-10-30T12:00:00.000Z");
    EXPECT_EQ(json["window"],
              (nlohmann::json{{"from", "2026-10-30T00:00:00Z"}, {"name", "day"}, {"to", "2026-10-31T00:00:00Z"}}));
    EXPECT_EQ(json["lines"][0]["line"], nullptr);
    EXPECT_EQ(json["lines"][0].size(), 15u);

    const auto printer = line_status_to_json(find_printer(*find_line(b, "L1"), "b"));
    std::vector<std::string> keys;
    for (const auto& [k, _] : printer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"batch",
                                              "confirms",
                                              "connected",
                                              "enabled",
                                              "failed",
                                              "fault",
                                              "id",
                                              "jobs",
                                              "jobs_last_hour",
                                              "last_code",
                                              "last_code_at",
                                              "last_code_verify",
                                              "last_job_at",
                                              "last_job_status",
                                              "lot",
                                              "message",
                                              "name",
                                              "ok",
                                              "order",
                                              "pending",
                                              "product",
                                              "protocol",
                                              "since",
                                              "state",
                                              "unverified",
                                              "verification_rate",
                                              "verified",
                                              "verify"}));
    EXPECT_TRUE(printer.dump().starts_with(R"({"batch":null,"confirms":"acked",)"));
    EXPECT_EQ(printer["verification_rate"], nullptr);
    EXPECT_EQ(printer["protocol"], "markem_imaje");

    BoardWindow odd{"x", core::Instant{1793318400, 120'000'000}, core::Instant{1793318400, 123'456'000}};
    EXPECT_EQ(board_window_to_json(odd)["from"], "2026-10-30T00:00:00.120Z");
    EXPECT_EQ(board_window_to_json(odd)["to"], "2026-10-30T00:00:00.123456Z");

    EXPECT_EQ(scanner_states_to_json({}), nlohmann::json::array());
    EXPECT_EQ(scanner_states_to_json(find_line(b, "L2")->scanners).dump(),
              R"([{"connected":false,"error":null,"id":"S2","last_at":null,"last_code":null,"line":"L2",)"
              R"("printer":"c","reads":0}])");
    EXPECT_EQ(shifts_to_json({{"night", " 22:00", "06:00 "}}).dump(),
              R"([{"end":"06:00 ","name":"night","start":" 22:00"}])");
}

}  // namespace
}  // namespace kelm::assurance
