/*
 * Pins how an `SftpSource` is read from YAML and JSON and written back as JSON. Inputs go through
 * `read_yaml` or `core::read_json_value`, and the tests compare fields, written text or the
 * error's path and message. A source that was read, written and read again has to equal the first,
 * and the same settings have to read alike from either format.
 */
#include "sources/sftp/sftp_source_settings.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::sources::sftp {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// The text has to be well-formed JSON, since `json::parse` throws otherwise. An input that is
// wrongly accepted yields the marker text, which matches no expected message, so the case fails
// instead of dereferencing an absent error.
std::string json_error(const std::string& text) {
    auto v = core::read_json_value<SftpSource>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

// The connection keys stand beside the source's own keys in one object.
TEST(SftpSource, ReadsConnectionAndSourceKeysFromOneObject) {
    // `timezone: 7` is deliberately not a string: the read still succeeds, so the schedule keys
    // are not checked here.
    const char* yaml =
        "host: files.example.com\nport: 2222\nusername: ${SFTP_USER}\npassword: ${secret:pw}\n"
        "host_key: ['SHA256:a', 'SHA256:b']\nuse_mock: false\ndir: /in\npattern: '*.csv'\nformat: CSV\n"
        "csv: {delimiter: ';', typed: true}\njson: {path: data.items}\nxml: {record_path: Orders.Order, typed: true}\n"
        "fixed: [{name: id, start: 1, length: 4}, {name: qty, start: 5, length: 3}]\nafter: archive\narchive_dir: "
        "/done\n"
        "error_dir: /bad\nmin_age_secs: 0\nmax_files: 10\nmax_file_bytes: 1024\nmax_records: 5\n"
        "interval_secs: 60\ncron: '*/5 * * * *'\ntimezone: 7\n";
    auto s = read_yaml<SftpSource>(yaml);
    ASSERT_TRUE(s) << s.error().with_path();
    EXPECT_EQ(s->conn.host, "files.example.com");
    EXPECT_EQ(s->conn.port, 2222);
    // The `${...}` placeholder survives reading as plain text, so writing the settings back does
    // not put a resolved value in its place.
    EXPECT_EQ(s->conn.username, "${SFTP_USER}");
    EXPECT_EQ(s->conn.host_key->keys(), (std::vector<std::string>{"SHA256:a", "SHA256:b"}));
    // Set through the YAML key `use_mock`; it is written back below as `mock`.
    EXPECT_EQ(s->conn.mock, false);
    EXPECT_EQ(s->dir, "/in");
    EXPECT_EQ(s->pattern, "*.csv");
    // The case of the format word is kept as given.
    EXPECT_EQ(s->format, "CSV");
    EXPECT_EQ(s->csv->delimiter, ";");
    EXPECT_EQ(s->json->path, "data.items");
    EXPECT_EQ(s->xml->record_path, "Orders.Order");
    // Asserted before indexing, so a short list ends the test rather than reading past its end.
    ASSERT_EQ(s->fixed.size(), 2u);
    EXPECT_EQ(s->fixed[0], (FixedColumn{"id", 1, 4}));
    EXPECT_EQ(s->fixed[1], (FixedColumn{"qty", 5, 3}));
    EXPECT_EQ(s->max_records, 5u);
    EXPECT_TRUE(s->id.empty());

    // Written back as one object, the schedule keys left to the pollers.
    EXPECT_EQ(
        core::to_json_value(*s).dump(),
        R"({"after":"archive","archive_dir":"/done","csv":{"delimiter":";","typed":true},"dir":"/in",)"
        R"("error_dir":"/bad","fixed":[{"length":4,"name":"id","start":1},{"length":3,"name":"qty","start":5}],"format":"CSV",)"
        R"("host":"files.example.com","host_key":["SHA256:a","SHA256:b"],"json":{"path":"data.items"},)"
        R"("max_file_bytes":1024,"max_files":10,"max_records":5,"min_age_secs":0,"mock":false,)"
        R"("password":"${secret:pw}","pattern":"*.csv","port":2222,"username":"${SFTP_USER}",)"
        R"("xml":{"record_path":"Orders.Order","typed":true}})");
    // Equality here shows that the written form loses nothing the struct holds, `min_age_secs` of
    // 0 and `mock` of false included.
    auto again = core::read_json_value<SftpSource>(core::to_json_value(*s));
    ASSERT_TRUE(again) << again.error().with_path();
    EXPECT_EQ(*again, *s);
}

TEST(SftpSource, LeavesAbsentKeysAbsent) {
    auto s = core::read_json_value<SftpSource>(
        json::parse(R"({"host":"h","username":"u","mock":true,"dir":"/in","format":"raw","fixed":[]})"));
    ASSERT_TRUE(s) << s.error().with_path();
    // The empty `fixed` list is dropped on writing, as are the keys never given. Members follow
    // the writer's own order here, whereas the `dump()` of a JSON value above sorts them by name.
    EXPECT_EQ(core::write_json_text(*s), R"({"dir":"/in","format":"raw","host":"h","username":"u","mock":true})");
    auto from_yaml = read_yaml<SftpSource>("{host: h, username: u, mock: true, dir: /in, format: raw}");
    ASSERT_TRUE(from_yaml);
    // The YAML omits `fixed` where the JSON gave `[]`, so equality also shows that an absent list
    // and an empty one read the same.
    EXPECT_EQ(*from_yaml, *s);
}

TEST(SftpSource, RefusesBadSettingsNamingTheField) {
    struct Case {
        const char* input;
        const char* message;
    };
    // A missing field is reported under the path of the object lacking it: none at top level,
    // `fixed[0]` for a column without `start`. A bad value is reported under its own path, as
    // `fixed[0].start`. Port 70000 exceeds the u16 limit of 65535, and the string "1" is not
    // converted to a number.
    const Case cases[] = {
        {R"({"host":"h","username":"u","format":"csv"})", "missing field `dir`"},
        {R"({"host":"h","username":"u","dir":"/in"})", "missing field `format`"},
        {R"({"username":"u","dir":"/in","format":"csv"})", "missing field `host`"},
        {R"({"host":"h","dir":"/in","format":"csv"})", "missing field `username`"},
        {R"({"host":"h","username":"u","dir":"/in","format":"csv","port":70000})",
         "port: invalid value: integer `70000`, expected u16"},
        {R"({"host":"h","username":"u","dir":"/in","format":"csv","csv":{"skip_rows":-1}})",
         "csv.skip_rows: invalid value: integer `-1`, expected u64"},
        {R"({"host":"h","username":"u","dir":"/in","format":"csv","max_files":-1})",
         "max_files: invalid value: integer `-1`, expected u64"},
        {R"({"host":"h","username":"u","dir":"/in","format":"fixed","fixed":[{"name":"a","start":"1"}]})",
         "fixed[0].start: invalid type: string \"1\", expected u64"},
        {R"({"host":"h","username":"u","dir":"/in","format":"fixed","fixed":[{"name":"a","length":1}]})",
         "fixed[0]: missing field `start`"},
        {R"({"host":"h","username":"u","dir":"/in","format":"xml","xml":{"typed":"yes"}})",
         "xml.typed: invalid type: string \"yes\", expected a boolean"},
        {R"({"host":"h","username":"u","dir":"/in","format":"json","json":"data"})",
         "json: invalid type: string \"data\", expected struct JsonPathOpt"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.input), c.message) << c.input;
    // Both spellings fill one field, so giving both is an error even though the keys differ. Only
    // the start of the message is compared.
    EXPECT_TRUE(core::test_support::yaml_error<SftpSource>(
                    "{host: h, username: u, dir: /in, format: csv, mock: true, use_mock: false}")
                    .starts_with("duplicate field `mock`"));
}

}  // namespace
}  // namespace kelm::sources::sftp
