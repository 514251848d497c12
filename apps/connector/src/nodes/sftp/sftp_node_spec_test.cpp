/*
 * Covers how an sftp node's settings are read from JSON and YAML, written back and refused.
 * Reading checks only shape: required keys, value types and duplicates. Whether a word such as
 * `format` makes sense is left to the settings check, so nothing here expects an error for an
 * unknown word. The last test covers the overwrite flag derived from `on_exists`.
 */
#include "nodes/sftp/sftp_node_spec.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// Gives the error with the path of the field in front, or a fixed text no case expects, so that an
// input read by mistake fails with a clear difference.
std::string json_error(const std::string& text) {
    auto v = core::read_json_value<SftpNodeSpec>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

// Each case is read from both notations, which must give equal specs, then written and read once
// more. The written form is compared as text, so it also fixes what is dropped on the way.
TEST(SftpNodeSpec, ReadsAndWritesBackFromJsonAndYaml) {
    struct Case {
        const char* json_text;
        const char* yaml;
        // Keys come in alphabetical order because the JSON value type sorts them, not in the order
        // the fields are declared.
        const char* written;  // the flow document's value
    };
    // The second case carries unknown keys at both levels (`note`, `other`), which are ignored and
    // not written back. It also reads `use_mock`, which sets the same field as `mock` and is
    // written under that name. Templates and the secret reference stay as they were typed.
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
        EXPECT_EQ(core::to_json_value(*from_json).dump(), c.written);
        auto from_yaml = read_yaml<SftpNodeSpec>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        // Compares every field, so a setting that only one of the readers picks up is caught.
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
        // What the writer leaves out must not matter: reading its output has to give the same spec
        // again.
        auto again = core::read_json_value<SftpNodeSpec>(core::to_json_value(*from_json));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *from_json);
    }
}

// An error inside a nested record carries the path to the field, as in `csv.header`. A null is an
// absence only for optional fields; for `sftp` or `dir` it is a wrong type.
TEST(SftpNodeSpec, RefusesBadSettingsNamingTheField) {
    struct Case {
        const char* input;
        const char* message;
    };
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
    // Tested through YAML only: a parsed JSON object holds one value per key, so the reader could
    // not see the duplicate any more. Only the start of the message is compared.
    EXPECT_TRUE(core::test_support::yaml_error<SftpNodeSpec>(
                    "{id: n, sftp: {host: h, username: u}, dir: d, filename: f, format: csv, format: json}")
                    .starts_with("duplicate field `format`"));
}

// Only the exact lower-case word, once trimmed, turns the flag on. An unset value, an empty one
// and "Overwrite" all leave existing files alone.
TEST(SftpNodeSpec, OverwriteFlag) {
    SftpNodeSpec spec;
    EXPECT_FALSE(spec.overwrites());
    for (const char* word : {"fail", "", "Overwrite"}) {
        spec.on_exists = word;
        EXPECT_FALSE(spec.overwrites()) << word;
    }
    spec.on_exists = " overwrite ";
    EXPECT_TRUE(spec.overwrites());
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
