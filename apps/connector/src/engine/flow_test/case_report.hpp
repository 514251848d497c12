// The two reports of a flow test run: plain text for the console and JUnit
// XML for continuous-integration servers, each built whole from the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::pipeline::flow_test {

struct CaseResult {
    // "tests/<file>", or "flows" for the flow's compile check.
    std::string file;
    std::string name;
    // Absent when the case passed.
    std::optional<std::string> failure;
    // Whole milliseconds.
    std::uint64_t elapsed_ms = 0;
};

std::string render_console_report(const std::vector<CaseResult>& results);
std::string render_junit_report(std::string_view suite, const std::vector<CaseResult>& results);
// The five entities; control characters other than tab, LF and CR, and
// U+FFFE and U+FFFF, are dropped.
std::string junit_escape(std::string_view text);

}  // namespace kelm::pipeline::flow_test
