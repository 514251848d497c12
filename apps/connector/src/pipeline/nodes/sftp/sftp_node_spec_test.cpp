/*
 * Tests the sftp node's settings in three stages: reading and writing them, interpreting `format`
 * and `on_exists`, and the deploy check. The reading tests pair JSON with YAML and compare exact
 * output or exact error text. The deploy test starts from `good_node`, breaks it in one or two
 * places, and expects the message of whichever rule is checked first.
 */
#include "pipeline/nodes/sftp/sftp_node_spec.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// The text must be well-formed JSON, since `json::parse` throws on a syntax error. Only refusals
// by the settings reader are returned as text, and an unexpected success yields a marker that
// matches no expected message.
std::string json_error(const std::string& text) {
    auto v = core::read_json_value<SftpNodeSpec>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

TEST(SftpNodeSpec, ReadsAndWritesBackFromJsonAndYaml) {
    struct Case {
        const char* json_text;
        const char* yaml;
        const char* written;  // the flow document's value
    };
    // Unknown members, `note` inside the connection and `other` beside it, are dropped on reading,
    // and `use_mock` comes back as `mock`. References such as `${day}` stay as plain text. In the
    // YAML flow mapping the password needs quotes, because its closing brace would otherwise end
    // the mapping.
    const Case cases[] = {
        {R"({"id":"up","sftp":{"host":"h","username":"u"},"dir":"/out","filename":"a.json"})",
         "{id: up, sftp: {host: h, username: u}, dir: /out, filename: a.json}",
         R"({"dir":"/out","filename":"a.json","id":"up","sftp":{"host":"h","username":"u"}})"},
        {R"({"id":"up","sftp":{"host":"h","username":"u","use_mock":true,"password":"${secret:p}","note":1},
             "dir":"out/${day}","filename":"${id}.csv","format":"csv","records":"rows","content":"text",
             "csv":{"delimiter":";","crlf":true},"on_exists":"overwrite","other":[1]})",
         "id: up\nsftp: {host: h, username: u, use_mock: true, password: '${secret:p}', note: 1}\ndir: out/${day}\n"
         "filename: ${id}.csv\nformat: csv\nrecords: rows\ncontent: text\ncsv: {delimiter: ';', crlf: true}\n"
         "on_exists: overwrite\nother: [1]",
         R"({"content":"text","csv":{"crlf":true,"delimiter":";"},"dir":"out/${day}","filename":"${id}.csv",)"
         R"("format":"csv","id":"up","on_exists":"overwrite","records":"rows",)"
         R"("sftp":{"host":"h","mock":true,"password":"${secret:p}","username":"u"}})"},
        // A null `csv` and null optional texts are absent; an empty `csv` is kept as {}.
        {R"({"id":"up","sftp":{"host":"h","username":"u"},"dir":"/","filename":"f","csv":null,"format":null})",
         "{id: up, sftp: {host: h, username: u}, dir: /, filename: f, csv: ~, format: ~}",
         R"({"dir":"/","filename":"f","id":"up","sftp":{"host":"h","username":"u"}})"},
        {R"({"id":"up","sftp":{"host":"h","username":"u"},"dir":"/","filename":"f","csv":{}})",
         "{id: up, sftp: {host: h, username: u}, dir: /, filename: f, csv: {}}",
         R"({"csv":{},"dir":"/","filename":"f","id":"up","sftp":{"host":"h","username":"u"}})"},
    };
    for (const auto& c : cases) {
        auto from_json = core::read_json_value<SftpNodeSpec>(json::parse(c.json_text));
        ASSERT_TRUE(from_json) << c.json_text << ": " << from_json.error().with_path();
        // Comparing dumped text works because the JSON object sorts its keys, so the order of the
        // input has no influence.
        EXPECT_EQ(core::to_json_value(*from_json).dump(), c.written);
        auto from_yaml = read_yaml<SftpNodeSpec>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        // The two readers must agree on the whole record, so the written form needs checking for
        // only one of them.
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
        // Reading the written form again must give an equal record, which shows that the drops and
        // renames above happen once and lose no known setting.
        auto again = core::read_json_value<SftpNodeSpec>(core::to_json_value(*from_json));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *from_json);
    }
}

TEST(SftpNodeSpec, RefusesBadSettingsNamingTheField) {
    struct Case {
        const char* input;
        const char* message;
    };
    // Null is refused for the required `sftp` and `dir`, whereas an optional member takes it as
    // absent. The misspelt `user` is ignored as unknown, so the complaint is about the missing
    // `username`. Nested failures join their path with dots, as in `csv.header`.
    const Case cases[] = {
        // Missing keys are named in the order id, sftp, dir, filename.
        {R"({})", "missing field `id`"},
        {R"({"id":"n","filename":"f","dir":"d"})", "missing field `sftp`"},
        {R"({"id":"n","sftp":{"host":"h","username":"u"},"filename":"f"})", "missing field `dir`"},
        {R"({"id":"n","sftp":{"host":"h","username":"u"},"dir":"d"})", "missing field `filename`"},
        {R"({"id":"n","sftp":{"host":"h","user":"u"},"dir":"d","filename":"f"})", "sftp: missing field `username`"},
        {R"({"id":"n","sftp":null,"dir":"d","filename":"f"})", "sftp: invalid type: null, expected struct SftpConn"},
        {R"({"id":"n","sftp":{"host":"h","username":"u"},"dir":null,"filename":"f"})",
         "dir: invalid type: null, expected a string"},
        {R"({"id":"n","sftp":{"host":"h","username":"u"},"dir":"d","filename":"f","csv":[]})",
         "csv: invalid type: sequence, expected struct CsvOpts"},
        {R"({"id":"n","sftp":{"host":"h","username":"u"},"dir":"d","filename":"f","csv":{"header":"yes"}})",
         "csv.header: invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"n","sftp":{"host":"h","username":"u"},"dir":"d","filename":"f","on_exists":true})",
         "on_exists: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.input), c.message) << c.input;
    // The repeated key is tested through YAML because a parsed JSON value would already have kept
    // only one of the two.
    EXPECT_TRUE(core::test_support::yaml_error<SftpNodeSpec>(
                    "{id: n, sftp: {host: h, username: u}, dir: d, filename: f, format: csv, format: json}")
                    .starts_with("duplicate field `format`"));
}

TEST(SftpNodeSpec, FormatAndOverwriteFlag) {
    struct Case {
        std::optional<std::string> format;
        std::optional<RecordsFormat> parsed;
    };
    // Blanks around a word are trimmed, so " csv " parses and " " falls back to json. Case is not
    // folded, so "CSV" gives nullopt.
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
    // The fallback text is only for the failure output, where an absent format has nothing to
    // print.
    for (const auto& c : cases) EXPECT_EQ(parse_records_format(c.format), c.parsed) << c.format.value_or("<none>");

    // A fresh spec has no `on_exists`, which covers the absent case before words are assigned.
    SftpNodeSpec spec;
    EXPECT_FALSE(spec.overwrites());
    for (const char* word : {"fail", "", "Overwrite"}) {
        spec.on_exists = word;
        EXPECT_FALSE(spec.overwrites()) << word;
    }
    // Trimming applies here as well, while "Overwrite" above fails on its capital letter.
    spec.on_exists = " overwrite ";
    EXPECT_TRUE(spec.overwrites());
}

// Passes every deploy check as it stands, which the "good" row confirms. Each caller gets its own
// value to alter.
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
    // The prefix carries the id set in `good_node`, so changing that id means changing this text.
    const std::string L = "sftp node 'up': ";
    struct Case {
        const char* what;
        std::function<void(SftpNodeSpec&)> change;
        std::string outcome;
    };
    using Names = std::vector<std::string>;
    // Rows that break two rules at once pin the order: connection, format, filename, dir, content,
    // csv, on_exists. The mock row shows that an empty host and username are accepted when `mock`
    // is set.
    const Case cases[] = {
        {"good", [](auto&) {}, "ok"},
        {"connection first",
         [](auto& n) {
             // Both the port and the format are wrong, and the port is reported because the
             // connection is checked before anything else.
             n.sftp.port = 0;
             n.format = "xml";
         },
         L + "sftp.port must not be 0"},
        {"mock connection", [](auto& n) { n.sftp = SftpConn{.host = "", .username = "", .mock = true}; }, "ok"},
        {"format case", [](auto& n) { n.format = " CSV "; }, L + "format must be json, ndjson, csv or text, got 'CSV'"},
        {"format before filename",
         [](auto& n) {
             // The unknown format hides the empty filename, which is checked later.
             n.format = "xml";
             n.filename = "";
         },
         L + "format must be json, ndjson, csv or text, got 'xml'"},
        {"format with blanks", [](auto& n) { n.format = " csv "; }, "ok"},
        {"blank format", [](auto& n) { n.format = "  "; }, "ok"},
        {"blank filename",
         [](auto& n) {
             // With both blank, `filename` is named because it is checked before `dir`.
             n.filename = " ";
             n.dir = "";
         },
         L + "`filename` is required"},
        {"blank dir", [](auto& n) { n.dir = "\t"; }, L + "`dir` is required (use \"/\" for the root)"},
        {"text without content", [](auto& n) { n.format = "text"; },
         L + "format text needs `content` (the path of the string to write)"},
        {"text with blank content",
         [](auto& n) {
             // Content holding only blanks counts as missing.
             n.format = "text";
             n.content = " ";
         },
         L + "format text needs `content` (the path of the string to write)"},
        {"text with content",
         [](auto& n) {
             // The leading blank is trimmed, so this is the text format and the content rule
             // applies and is met.
             n.format = " text";
             n.content = "report.csv";
         },
         "ok"},
        {"content before csv",
         [](auto& n) {
             // The empty column list is also an error, but the content rule comes first.
             n.format = "text";
             n.csv = CsvOpts{.columns = Names{}};
         },
         L + "format text needs `content` (the path of the string to write)"},
        {"csv delimiter, whatever the format", [](auto& n) { n.csv = CsvOpts{.delimiter = ";;"}; },
         L + "csv.delimiter must be one character (or tab), got ';;'"},
        {"csv empty columns", [](auto& n) { n.csv = CsvOpts{.columns = Names{}}; },
         L + "csv.columns must list non-empty names"},
        {"csv blank column",
         [](auto& n) {
             // One blank name is enough to refuse the list, even beside a good one.
             n.csv = CsvOpts{.columns = Names{"id", " "}};
         },
         L + "csv.columns must list non-empty names"},
        {"csv before on_exists",
         [](auto& n) {
             // Reports the columns and not the unknown word "skip", as `on_exists` is the last
             // rule.
             n.csv = CsvOpts{.columns = Names{}};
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
    };
    for (const auto& c : cases) {
        // A new node for each row keeps one case's change from leaking into the next.
        auto node = good_node();
        c.change(node);
        auto r = check_sftp_node(node);
        // An empty Result becomes "ok", so accepted and refused rows share one comparison.
        EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.what;
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
