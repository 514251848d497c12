// The log filter: the variable wins only when every directive parses; the
// configured level governs the service's own targets, others from warn.
#include "startup/logging.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"

namespace kelm::startup {
namespace {

using L = spdlog::level::level_enum;

// Each row runs choose() once and asks the resulting filter about several targets, so a row shows
// both which source won and how its directives apply.
TEST(LogFilter, ChoosesBetweenTheVariableAndTheConfiguredLevel) {
    // One question to the filter: would an event of `level` from the logger `target` be written?
    struct Probe {
        const char* target;
        L level;
        bool written;
    };
    // `variable` stands for KELM_LOG, with nullopt for unset. An unset and an empty variable are
    // different cases: the first falls back to `configured`, the second is a filter without
    // directives.
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        const char* configured;
        std::vector<Probe> probes;
        std::vector<std::string> ignored;
    };
    const std::vector<Case> cases = {
        {"configured level with spaces",
         std::nullopt,
         " debug ",
         {{"kelm_loom", L::debug, true},
          {"kelm_loom::scheduler", L::debug, true},
          {"kelm_loom", L::trace, false},
          {"hyper", L::info, false},
          {"hyper", L::warn, true}},
         {}},
        {"variable with two directives",
         "kelm_loom=trace,warn",
         "error",
         {{"kelm_loom::x", L::trace, true}, {"other", L::info, false}, {"other", L::warn, true}},
         {}},
        {"variable with a bad directive is ignored whole",
         "kelm_loom=trace,x=loud",
         "info",
         {{"kelm_loom", L::trace, false}, {"kelm_loom", L::info, true}},
         {}},
        {"empty variable writes nothing", "", "debug", {{"kelm_loom", L::err, false}, {"x", L::err, false}}, {}},
        {"variable that is not UTF-8 is ignored whole",
         std::string("\xff=trace"),
         "info",
         {{"kelm_loom", L::info, true}, {"kelm_loom", L::debug, false}, {"x", L::warn, true}},
         {}},
        {"bad configured level is skipped and reported",
         std::nullopt,
         "verbose",
         {{"kelm_loom", L::info, false}, {"kelm_loom", L::warn, true}, {"x", L::warn, true}},
         {"ignoring `kelm_loom=verbose`: error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
          "\"info\", \"debug\", \"trace\", or a number 0-5"}},
        {"longest target wins",
         "info,kelm_loom=warn,kelm_loom::api=debug",
         "info",
         {{"kelm_loom::api::x", L::debug, true}, {"kelm_loom::core", L::info, false}, {"tower", L::info, true}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, since choose() appends to the list and does not clear it.
        std::vector<std::string> ignored;
        auto f = LogFilter::choose(c.variable, c.configured, &ignored);
        for (const auto& p : c.probes) {
            SCOPED_TRACE(p.target);
            EXPECT_EQ(f.enabled(p.target, p.level), p.written);
        }
        // Compares the whole list, so the rows with a rejected variable also prove that its bad
        // directives are not reported.
        EXPECT_EQ(ignored, c.ignored);
    }
}

// The last row is a lone 0xFF byte, which is not valid UTF-8 and therefore counts as if the
// variable were unset.
TEST(Logging, ColoursUnlessNoColorIsANonEmptyText) {
    const struct {
        const char* no_color;
        bool colours;
    } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
    for (const auto& c : cases) EXPECT_EQ(colours_wanted(c.no_color), c.colours) << (c.no_color ? c.no_color : "unset");
}

// The expected lines spell out each escape with a doubled backslash in the source. The NUL row
// needs an explicit length of 8, because a string built from the bare literal would end at the
// NUL.
TEST(LogLineText, AValueFromOutsideCannotStartALineOfItsOwn) {
    const struct {
        std::string message, line;
    } cases[] = {
        {"node 'h' failed: HTTP 500: x\n2026-01-01T00:00:00Z info admin signed in",
         "node 'h' failed: HTTP 500: x\\n2026-01-01T00:00:00Z info admin signed in"},
        {"a\r\nb", "a\\r\\nb"},
        {"\x1b[31mred", "\\u001b[31mred"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"del\x7f", "del\\u007f"},
        // Tabs, quotes, backslashes and UTF-8 are text.
        {"tab\there \"q\" \\ gr\xC3\xBC\xC3\x9F", "tab\there \"q\" \\ gr\xC3\xBC\xC3\x9F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(log_line_text(c.message), c.line) << c.message;
}

// Checks the way through the installed sinks, where the tests above call log_line_text alone. It
// relies on FilteringSink escaping the payload before the formatter adds its own line end.
TEST(LogLineText, TheConsoleWritesAMultiLineMessageAsOneLine) {
    // Takes effect only if nothing in this process has installed logging before. With
    // "warn,kelm_loom=info" the target kelm_loom::test falls under info, so the warning below is
    // written.
    init_logging("info");
    testing::internal::CaptureStdout();
    core::module_logger("kelm_loom::test")->warn("answer: {}", "x\nforged line\r\n");
    // Both loggers are flushed before the capture ends, so that no buffered output is missed.
    spdlog::default_logger()->flush();
    core::module_logger("kelm_loom::test")->flush();
    const std::string out = testing::internal::GetCapturedStdout();
    // The single newline is the one that ends the log line; the two inside the message must have
    // become text.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("answer: x\\nforged line\\r\\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelm::startup
