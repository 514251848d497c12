// The console text and the JUnit XML of a flow test run, as golden texts,
// each XML file also read back by xmllint.
#include "engine/flow_test/case_report.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/flow_test/junit_check_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::flow_test {
namespace {

using secrets::testing::TempDir;
using junit_check::xml_problems;
using junit_check::xpath;

// The temporary stream is closed before the path is returned, so the reader finds a complete file.
// The file lives in `dir`, which has to outlast the use of the path, and a second call with the
// same directory overwrites it.
std::filesystem::path written(const TempDir& dir, const std::string& xml) {
    const auto path = dir / "report.xml";
    std::ofstream(path, std::ios::binary) << xml;
    return path;
}

TEST(TestReport, AllPassed) {
    const std::vector<CaseResult> results = {{"tests/a.json", "a", std::nullopt, 1500},
                                             {"tests/b.json", "b#1", std::nullopt, 2}};
    EXPECT_EQ(render_console_report(results),
              "PASS  tests/a.json: a (1500 ms)\n"
              "PASS  tests/b.json: b#1 (2 ms)\n"
              "2 cases: 2 passed, 0 failed\n");
    // The suite's time is the sum of the cases in milliseconds, formatted once: 1500 + 2 gives
    // `1.502`.
    const std::string xml = render_junit_report("repo", results);
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites>\n"
              "  <testsuite name=\"repo\" tests=\"2\" failures=\"0\" errors=\"0\" time=\"1.502\">\n"
              "    <testcase classname=\"tests/a.json\" name=\"a\" time=\"1.500\"/>\n"
              "    <testcase classname=\"tests/b.json\" name=\"b#1\" time=\"0.002\"/>\n"
              "  </testsuite>\n"
              "</testsuites>\n");
    // The golden text fixes every byte of the layout; reading the file back shows in addition that
    // a real XML parser finds the same values in it.
    TempDir dir;
    const auto file = written(dir, xml);
    EXPECT_EQ(xml_problems(file), "");
    EXPECT_EQ(xpath(file, "//testsuite/@time"), "1.502");
    EXPECT_EQ(xpath(file, "//testsuite/@failures"), "0");
    // XPath counts from 1, so this is the case `b#1`.
    EXPECT_EQ(xpath(file, "//testcase[2]/@time"), "0.002");
}

TEST(TestReport, FailuresWithSeveralLinesCrLfAndCharactersToEscape) {
    // The bell character at the end is a control character that the console text keeps and the XML
    // drops, so the two reports expect different names.
    const std::string name = "a&b <c> \"d\" 'e'\a";
    // The three rows cover lines split by LF with no break at the end, lines split by CR LF with
    // one, and a failure that is present but empty. Their times add up to 0 + 61234 + 5, the
    // `61.239` of the suite.
    const std::vector<CaseResult> results = {
        {"flows", "flow compiles", "node 'x': bad\nnode 'y': worse\nthird", 0},
        {"tests/o.json", name, "bad\r\nsecond\r\n", 61234},
        {"tests/e.json", "empty", "", 5},
    };
    // The CR of each line is gone, the final break adds no blank line, and the empty failure still
    // counts as failed with nothing printed beneath it.
    EXPECT_EQ(render_console_report(results),
              "FAIL  flows: flow compiles (0 ms)\n"
              "      node 'x': bad\n"
              "      node 'y': worse\n"
              "      third\n"
              "FAIL  tests/o.json: " + name + " (61234 ms)\n"
              "      bad\n"
              "      second\n"
              "FAIL  tests/e.json: empty (5 ms)\n"
              "3 cases: 0 passed, 3 failed\n");
    const std::string xml = render_junit_report("r&d", results);
    // In the element the CR LF pairs stay as they were, while the `message` attribute ends before
    // the first break and drops its CR.
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites>\n"
              "  <testsuite name=\"r&amp;d\" tests=\"3\" failures=\"3\" errors=\"0\" time=\"61.239\">\n"
              "    <testcase classname=\"flows\" name=\"flow compiles\" time=\"0.000\">\n"
              "      <failure message=\"node &apos;x&apos;: bad\" type=\"mismatch\">node &apos;x&apos;: bad\n"
              "node &apos;y&apos;: worse\nthird</failure>\n"
              "    </testcase>\n"
              "    <testcase classname=\"tests/o.json\" name=\"a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;\" "
              "time=\"61.234\">\n"
              "      <failure message=\"bad\" type=\"mismatch\">bad\r\nsecond\r\n</failure>\n"
              "    </testcase>\n"
              "    <testcase classname=\"tests/e.json\" name=\"empty\" time=\"0.005\">\n"
              "      <failure message=\"\" type=\"mismatch\"></failure>\n"
              "    </testcase>\n"
              "  </testsuite>\n"
              "</testsuites>\n");
    TempDir dir;
    const auto file = written(dir, xml);
    EXPECT_EQ(xml_problems(file), "");
    EXPECT_EQ(xpath(file, "//testsuite/@failures"), "3");
    EXPECT_EQ(xpath(file, "//testcase[2]/@name"), "a&b <c> \"d\" 'e'");
    EXPECT_EQ(xpath(file, "//testcase[1]/failure/@message"), "node 'x': bad");
    // The whole text is read back for the first case only, which has plain line feeds. XML parsers
    // turn CR LF into LF, so the text of the second case would not come back byte for byte.
    EXPECT_EQ(xpath(file, "//testcase[1]/failure"), "node 'x': bad\nnode 'y': worse\nthird");
}

TEST(TestReport, EscapingDropsWhatXmlCannotHold) {
    struct Row {
        // A std::string and not a C string, because one row contains a NUL that would end a C
        // string early.
        std::string text;
        std::string escaped;
    };
    // The row with the NUL passes its length of 5 explicitly and adds the `c` separately, since
    // `\x1f` followed directly by `c` would read as one longer hex escape. The last row holds
    // neighbours of the dropped ranges, 0x7F and U+FFFD, which have to stay.
    const std::vector<Row> rows = {
        {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {std::string("a\0b\x01\x1f", 5) + "c", "abc"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
        {"\xEF\xBF\xBD \xC3\xA4 \x7f", "\xEF\xBF\xBD \xC3\xA4 \x7f"},
    };
    for (const auto& r : rows) EXPECT_EQ(junit_escape(r.text), r.escaped) << r.text;
}

}  // namespace
}  // namespace kelm::pipeline::flow_test
