/*
 * Pins the words and the order of the sftp node's settings check. The format table calls the
 * parser alone; the second table starts from a node that passes, breaks it in one or two places
 * and compares the whole error text. Cases that break two rules at once are the ones that fix the
 * order, since only the earlier rule may be reported. Reordering the checks or rewording a message
 * shows up here.
 */
#include "nodes/sftp/sftp_node_check.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

TEST(SftpNodeFormat, OneOfFourWords) {
    struct Case {
        std::optional<std::string> format;
        // None stands for a word that must be refused.
        std::optional<RecordsFormat> parsed;
    };
    const Case cases[] = {
        {std::nullopt, RecordsFormat::json},
        {" ", RecordsFormat::json},
        {"json", RecordsFormat::json},
        {" csv ", RecordsFormat::csv},
        {"ndjson", RecordsFormat::ndjson},
        {"text", RecordsFormat::text},
        {"CSV", std::nullopt},
        {"xml", std::nullopt},
    };
    for (const auto& c : cases) {
        SftpNodeSpec spec;
        spec.id = "up";
        spec.format = c.format;
        // The result is turned into an optional so that one comparison covers both the parsed
        // value and the refusal.
        auto r = sftp_node_format(spec);
        EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.parsed) << c.format.value_or("<none>");
        // The message quotes the trimmed word, so the expected text is built from the same trim.
        if (!c.parsed) {
            EXPECT_EQ(r.error().message, "sftp node 'up': format must be json, ndjson, csv or text, got '" +
                                             std::string(core::trim_unicode(*c.format)) + "'");
        }
    }
}

// Passes every check as it stands, so a failing case owes its error to its own change alone. The
// password is a secret reference: the check accepts it as written, without expanding it. The pin
// has 43 characters, the length of a 32-byte SHA-256 digest in base64 without padding.
SftpNodeSpec good_node() {
    SftpNodeSpec n;
    n.id = "up";
    n.sftp = SftpConn{.host = "files.example.com",
                      .username = "partner",
                      .password = "${secret:sftp_password}",
                      .host_key = core::HostKeys("SHA256:" + std::string(43, 'k'))};
    n.dir = "/out";
    n.filename = "orders-${order}.csv";
    return n;
}

// Each case breaks one rule of an otherwise good node; the failures come in
// the check's order.
TEST(SftpNodeSpec, DeployChecksInOrder) {
    // Leads each expected failure, the ones passed on from the connection and CSV checks included.
    const std::string L = "sftp node 'up': ";
    struct Case {
        const char* what;
        // Edits a fresh copy of the good node, so no change leaks into the next case.
        std::function<void(SftpNodeSpec&)> change;
        std::string outcome;
    };
    using Names = std::vector<std::string>;
    const Case cases[] = {
        {"good", [](auto&) {}, "ok"},
        {"connection first",
         [](auto& n) {
             // Two faults at once: port 0 must win over the unknown format, because the connection
             // is checked first.
             n.sftp.port = 0;
             n.format = "xml";
         },
         L + "sftp.port must not be 0"},
        {"mock connection", [](auto& n) { n.sftp = SftpConn{.host = "", .username = "", .mock = true}; }, "ok"},
        {"format case", [](auto& n) { n.format = " CSV "; }, L + "format must be json, ndjson, csv or text, got 'CSV'"},
        {"format before filename",
         [](auto& n) {
             n.format = "xml";
             n.filename = "";
         },
         L + "format must be json, ndjson, csv or text, got 'xml'"},
        {"format with blanks", [](auto& n) { n.format = " csv "; }, "ok"},
        {"blank format", [](auto& n) { n.format = "  "; }, "ok"},
        {"blank filename",
         [](auto& n) {
             // The blank name is reported although the folder is empty as well.
             n.filename = " ";
             n.dir = "";
         },
         L + "`filename` is required"},
        {"blank dir", [](auto& n) { n.dir = "\t"; }, L + "`dir` is required (use \"/\" for the root)"},
        {"text without content", [](auto& n) { n.format = "text"; },
         L + "format text needs `content` (the path of the string to write)"},
        {"text with blank content",
         [](auto& n) {
             n.format = "text";
             n.content = " ";
         },
         L + "format text needs `content` (the path of the string to write)"},
        {"text with content",
         [](auto& n) {
             // The leading blank is trimmed before the comparison, so this is the text format and
             // `content` is required and present.
             n.format = " text";
             n.content = "report.csv";
         },
         "ok"},
        {"content before csv",
         [](auto& n) {
             n.format = "text";
             // An empty column list is a fault of its own, but the missing `content` is looked at
             // before the CSV options.
             n.csv = CsvOpts{.columns = Names{}};
         },
         L + "format text needs `content` (the path of the string to write)"},
        {"csv delimiter, whatever the format", [](auto& n) { n.csv = CsvOpts{.delimiter = ";;"}; },
         L + "csv.delimiter must be one character (or tab), got ';;'"},
        {"csv empty columns", [](auto& n) { n.csv = CsvOpts{.columns = Names{}}; },
         L + "csv.columns must list non-empty names"},
        {"csv blank column",
         [](auto& n) {
             // One good name does not save the list; each column has to be non-blank.
             n.csv = CsvOpts{.columns = Names{"id", " "}};
         },
         L + "csv.columns must list non-empty names"},
        {"csv before on_exists",
         [](auto& n) {
             n.csv = CsvOpts{.columns = Names{}};
             // "skip" is no valid word either, yet the CSV fault hides it.
             n.on_exists = "skip";
         },
         L + "csv.columns must list non-empty names"},
        {"on_exists", [](auto& n) { n.on_exists = " skip "; },
         L + "on_exists must be \"fail\" or \"overwrite\", got 'skip'"},
        {"on_exists case", [](auto& n) { n.on_exists = "Overwrite"; },
         L + "on_exists must be \"fail\" or \"overwrite\", got 'Overwrite'"},
        {"on_exists blank", [](auto& n) { n.on_exists = " "; }, "ok"},
        {"on_exists fail", [](auto& n) { n.on_exists = "fail"; }, "ok"},
        {"on_exists overwrite", [](auto& n) { n.on_exists = "overwrite "; }, "ok"},
        {"on_exists replace", [](auto& n) { n.on_exists = "replace"; },
         L + "on_exists must be \"fail\" or \"overwrite\", got 'replace'"},
        {"on_exists overwrite in blanks", [](auto& n) { n.on_exists = " overwrite "; }, "ok"},
    };
    for (const auto& c : cases) {
        auto node = good_node();
        c.change(node);
        auto r = check_sftp_node(node);
        EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.what;
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
