/*
 * Turns a list of case results into console text or JUnit XML. Both renderers keep the order of
 * the list and take a case as failed when its failure is present, even if that text is empty. The
 * XML one goes through the list twice, because the totals stand in the opening suite tag ahead of
 * the cases. Suite, file, name and failure texts pass through the escaping function before they
 * enter the XML, whereas the console gets them as they are.
 */
#include "engine/flow_test/case_report.hpp"

#include <fmt/format.h>

namespace kelm::pipeline::flow_test {
namespace {

// Integer arithmetic with the remainder padded to three digits: 61234 gives `61.234` and 2 gives
// `0.002`.
std::string seconds(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view first_line(std::string_view message) {
    // Without a line feed `find` gives npos and `substr` takes the whole message. The result is a
    // view into the message and must not outlive it.
    return without_cr(message.substr(0, message.find('\n')));
}

}  // namespace

std::string junit_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            // `continue` here moves on to the next byte of the loop, so the raw character is not
            // added after its entity.
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            case '\t':
            case '\n':
            case '\r': out += c; continue;
            default: break;
        }
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would fall
        // below 0x20 and UTF-8 text would lose them.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
            // Together with the loop's own increment this skips all three bytes.
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

std::string render_console_report(const std::vector<CaseResult>& results) {
    std::string out;
    std::size_t failed = 0;
    for (const auto& r : results) {
        out += fmt::format("{}  {}: {} ({} ms)\n", r.failure ? "FAIL" : "PASS", r.file, r.name, r.elapsed_ms);
        if (!r.failure) continue;
        ++failed;
        std::string_view rest = *r.failure;
        // A line feed at the end opens no further line: `bad\r\nsecond\r\n` prints two lines, and
        // an empty failure prints none.
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            out += fmt::format("      {}\n", without_cr(rest.substr(0, end)));
            // Must come before the step below, since npos + 1 wraps to 0 and the loop would never
            // end.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    out += fmt::format("{} cases: {} passed, {} failed\n", results.size(), results.size() - failed, failed);
    return out;
}

std::string render_junit_report(std::string_view suite, const std::vector<CaseResult>& results) {
    std::uint64_t total_ms = 0;
    std::size_t failed = 0;
    for (const auto& r : results) {
        total_ms += r.elapsed_ms;
        if (r.failure) ++failed;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    out += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" time=\"{}\">\n",
                       junit_escape(suite), results.size(), failed, seconds(total_ms));
    for (const auto& r : results) {
        const std::string opening = fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"",
                                                junit_escape(r.file), junit_escape(r.name), seconds(r.elapsed_ms));
        if (!r.failure) {
            out += opening + "/>\n";
            continue;
        }
        // The attribute holds the first line only, because XML parsers turn line breaks in
        // attributes into spaces; the element holds the full text.
        out += fmt::format("{}>\n      <failure message=\"{}\" type=\"mismatch\">{}</failure>\n    </testcase>\n", opening,
                           junit_escape(first_line(*r.failure)), junit_escape(*r.failure));
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

}  // namespace kelm::pipeline::flow_test
