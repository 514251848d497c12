/*
 * Covers the format word, the after action and the whole settings check, starting from the valid
 * object of `sftp_object` with a patch merged over it. The objects are read into an `SftpSource`
 * first, by `read_sftp`, so the checks under test see a struct just as they would after a
 * successful read. The parser tests call `SftpFormat::parse` and `SftpAfter::parse` directly and
 * expect messages without a label; the settings tests go through `sftp_outcome` and expect the
 * label in front. The big table follows the order of the checks.
 */
#include "sources/poll/sftp_source_checks.hpp"

#include <gtest/gtest.h>

#include "sources/poll/poll_test_support.hpp"

namespace kelm::sources::poll {
namespace {

using nlohmann::json;
using test_support::sftp_object;

// Passed in as the label and expected unchanged at the start of every refusal from
// `check_sftp_settings`; the parsers never see it.
const std::string kSftpLabel = "sftp source 'n7'";

// Reading must succeed, as these tests are about the checks that come after it. A failed read is
// recorded by the EXPECT but does not stop the test: the caller goes on with a default
// `SftpSource`, so a second, misleading mismatch may follow. Look at the read failure first.
SftpSource read_sftp(const json& object) {
    auto s = core::read_json_value<SftpSource>(object);
    EXPECT_TRUE(s) << object.dump() << ": " << (s ? "" : s.error().with_path());
    return s ? *s : SftpSource{};
}

// The patch works on the `sftp` object itself, without the outer key. A null in it removes a
// member: `{"password", nullptr}` leaves an object with no password.
std::string sftp_outcome(const json& change) {
    auto r = check_sftp_settings(read_sftp(sftp_object(change)), kSftpLabel);
    return r ? "ok" : r.error().message;
}

// The suite may share its name with the struct because TEST joins suite and test name into one
// class name, so `SftpFormat` below still means the struct.
TEST(SftpFormat, ReadsTheFormatWordAndItsOptions) {
    struct Case {
        const char* format;
        // Empty when the word must be refused.
        std::optional<SftpFileFormat> parsed;
    };
    // Outer blanks and the case of letters are forgiven, as in ` CSV ` and `Json`, but a blank
    // inside the word is not: `c sv` matches no name. The empty word is refused too; there is no
    // default format to fall back on.
    const Case cases[] = {
        {"csv", SftpFileFormat::csv},     {" CSV ", SftpFileFormat::csv},
        {"Json", SftpFileFormat::json},   {"ndjson", SftpFileFormat::ndjson},
        {"XML", SftpFileFormat::xml},     {"lines", SftpFileFormat::lines},
        {"fixed", SftpFileFormat::fixed}, {"raw", SftpFileFormat::raw},
        {"json_array", std::nullopt},     {"", std::nullopt},
        {"c sv", std::nullopt},           {"txt", std::nullopt},
    };
    for (const auto& c : cases) {
        auto plan = SftpFormat::parse(read_sftp(sftp_object({{"format", c.format}})));
        if (!c.parsed) {
            // ASSERT and not EXPECT, since `error()` may not be read from a result that holds a
            // value.
            ASSERT_FALSE(plan) << c.format;
            EXPECT_EQ(
                plan.error().message,
                std::string("format must be csv, json, ndjson, xml, lines, fixed or raw, got '") + c.format + "'");
            continue;
        }
        ASSERT_TRUE(plan) << c.format;
        EXPECT_EQ(plan->format, *c.parsed) << c.format;
    }

    // Only the chosen format's options are carried.
    const auto settings = read_sftp(sftp_object({{"format", "xml"},
                                                 {"csv", {{"delimiter", ";"}}},
                                                 {"xml", {{"record_path", "Orders.Order"}}},
                                                 {"fixed", {{{"name", "a"}, {"start", 1}, {"length", 2}}}}}));
    // The settings carry options for three formats, and the chosen one is xml. `parse` copies from
    // the settings only in the branch of the chosen format, so the `;` delimiter and the fixed
    // column must not show up in the plan.
    auto plan = SftpFormat::parse(settings);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->xml.record_path, "Orders.Order");
    // Compares with a default `CsvOpts`, which is what the plan starts with, so any copied csv
    // option would show.
    EXPECT_EQ(plan->csv, CsvOpts{});
    EXPECT_TRUE(plan->fixed.empty());
}

TEST(SftpAfter, ReadsTheActionOrDerivesIt) {
    using A = SftpAfter::Action;
    struct Case {
        json change;
        std::string outcome;
    };
    // The enumerator is `remove`, while the settings word is `delete`; the cases use the settings
    // word.
    auto word = [](A a) { return a == A::archive ? "archive" : a == A::remove ? "delete" : "keep"; };
    // Without a word the folder decides: `/done` gives archive, while two blanks count as no
    // folder and give keep. A blank `after` counts as no word, so an empty one beside `/done`
    // still archives. A written word wins over the folder, as `keep` beside `/done` shows. Blanks
    // are trimmed but case matters, so `Archive` is an error; ` move ` is quoted trimmed.
    const Case cases[] = {
        {json::object(), "keep"},
        {{{"archive_dir", "/done"}}, "archive"},
        {{{"archive_dir", "  "}}, "keep"},
        {{{"after", ""}, {"archive_dir", "/done"}}, "archive"},
        {{{"after", " delete "}, {"archive_dir", "/done"}}, "delete"},
        {{{"after", "keep"}, {"archive_dir", "/done"}}, "keep"},
        {{{"after", "archive"}}, "archive"},  // the missing folder is the settings check's to report
        {{{"after", "Archive"}}, "`after` must be archive, delete or keep, got 'Archive'"},
        {{{"after", " move "}}, "`after` must be archive, delete or keep, got 'move'"},
    };
    for (const auto& c : cases) {
        auto after = SftpAfter::parse(read_sftp(sftp_object(c.change)));
        // Both branches end up as one text, so a case can expect an action or a message in the
        // same field.
        EXPECT_EQ(after ? word(after->action) : after.error().message, c.outcome) << c.change.dump();
    }
}

// Each case breaks the good settings once; several faults at once show
// which the check names first.
TEST(SftpSettingsCheck, RefusalsInCheckOrder) {
    // Starts with the quote closing the setting's name, so cases write the open quote and the name
    // before it and the offending reference after it.
    const std::string refs_only = test_support::kRefsOnlyTail;
    const std::string columns =
        kSftpLabel + ": every `fixed` column needs a name, a 1-based `start` and a `length` of at least 1";
    // A valid column placed ahead of a bad one in "fixed start 0", which proves that the check
    // goes on past the first column.
    const json col{{"name", "id"}, {"start", 1}, {"length", 4}};
    struct Case {
        const char* what;
        json change;
        std::string outcome;
    };
    // Sections follow the order of the checks, and a case with two faults ties a section to the
    // next. "host with a scheme" also has a blank `dir`, yet the host is named, because the
    // connection comes first; "folders before format" breaks `error_dir` and the format, and the
    // folder is named. Other cases show that options of a format not chosen are ignored: the
    // delimiter `;;` is refused for csv but passes under json. When a check is moved, these paired
    // cases are the ones to change with it.
    const Case cases[] = {
        {"good", json::object(), "ok"},
        // The connection first.
        {"host with a scheme",
         {{"host", "sftp://h"}, {"dir", " "}},
         kSftpLabel + ": 'host' must be a bare host name or address (no scheme, port or path), got 'sftp://h'"},
        {"host with a port", {{"host", "sftp.example:22"}}, "ok"},
        {"host with a path",
         {{"host", "h/path"}},
         kSftpLabel + ": 'host' must be a bare host name or address (no scheme, port or path), got 'h/path'"},
        {"host with an at sign",
         {{"host", "me@h"}},
         kSftpLabel + ": 'host' must be a bare host name or address (no scheme, port or path), got 'me@h'"},
        {"host with a blank",
         {{"host", "h x"}},
         kSftpLabel + ": 'host' must be a bare host name or address (no scheme, port or path), got 'h x'"},
        {"host reference", {{"host", "${SFTP_HOST}"}}, "ok"},
        {"scheme around a reference",
         {{"host", "${X}://h"}},
         kSftpLabel + ": 'host' must be a bare host name or address (no scheme, port or path), got '${X}://h'"},
        {"secret reference password", {{"password", "${secret:sftp_pw}"}}, "ok"},
        {"literal password",
         {{"password", "hunter2"}},
         kSftpLabel +
             ": 'sftp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} or "
             "a secret reference such as ${secret:sftp_password}; secrets are never stored in the flow"},
        {"lower-case variable password",
         {{"password", "${sftp_pw}"}},
         kSftpLabel +
             ": 'sftp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} or "
             "a secret reference such as ${secret:sftp_password}; secrets are never stored in the flow"},
        {"two placeholders",
         {{"password", "${A}${B}"}},
         kSftpLabel +
             ": 'sftp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} or "
             "a secret reference such as ${secret:sftp_password}; secrets are never stored in the flow"},
        // The pin is judged as the connecting code compares it: blanks and
        // the base64 padding a copied fingerprint often carries are dropped.
        {"padded host key", {{"host_key", " " + test_support::fingerprint() + "= "}}, "ok"},
        {"mocked connection, nothing else set",
         {{"host", ""}, {"username", ""}, {"password", nullptr}, {"host_key", nullptr}, {"mock", true}},
         "ok"},
        {"connection before dir", {{"username", " "}, {"dir", ""}}, kSftpLabel + ": sftp.username is required"},

        // Folders
        {"blank dir", {{"dir", " "}}, kSftpLabel + ": `dir` is required"},
        {"dir reference", {{"dir", "/in/${var:SITE}"}}, "ok"},
        {"bad dir reference", {{"dir", "/in/${site}"}}, kSftpLabel + ": 'dir" + refs_only + "${site}"},
        {"dir line break", {{"dir", "/in\n"}}, kSftpLabel + ": 'dir' contains a line break"},
        {"bad archive_dir", {{"archive_dir", "${x}"}}, kSftpLabel + ": 'archive_dir" + refs_only + "${x}"},
        {"bad error_dir", {{"error_dir", "${y}"}}, kSftpLabel + ": 'error_dir" + refs_only + "${y}"},
        {"archive_dir before error_dir",
         {{"archive_dir", "${x}"}, {"error_dir", "${y}"}},
         kSftpLabel + ": 'archive_dir" + refs_only + "${x}"},
        {"folders before format",
         {{"error_dir", "${y}"}, {"format", "txt"}},
         kSftpLabel + ": 'error_dir" + refs_only + "${y}"},

        // Format and its options
        {"unknown format",
         {{"format", " json_array "}},
         kSftpLabel + ": format must be csv, json, ndjson, xml, lines, fixed or raw, got ' json_array '"},
        {"CSV with blanks", {{"format", " CSV "}}, "ok"},
        {"bad delimiter",
         {{"csv", {{"delimiter", ";;"}}}},
         kSftpLabel + ": csv.delimiter must be one character (or tab), got ';;'"},
        {"blank csv column",
         {{"csv", {{"columns", {"a", " "}}}}},
         kSftpLabel + ": csv.columns must list non-empty names"},
        {"csv options unused by json", {{"format", "json"}, {"csv", {{"delimiter", ";;"}}}}, "ok"},
        {"xml record path", {{"format", "xml"}, {"xml", {{"record_path", " Orders.Order "}}}}, "ok"},
        {"xml no record path", {{"format", "xml"}, {"xml", {{"typed", true}}}}, "ok"},
        {"xml empty segment",
         {{"format", "xml"}, {"xml", {{"record_path", "Orders..Order"}}}},
         kSftpLabel + ": xml.record_path must be a dotted path such as Orders.Order"},
        {"xml blank path",
         {{"format", "xml"}, {"xml", {{"record_path", "  "}}}},
         kSftpLabel + ": xml.record_path must be a dotted path such as Orders.Order"},
        {"xml trailing dot",
         {{"format", "xml"}, {"xml", {{"record_path", "Orders."}}}},
         kSftpLabel + ": xml.record_path must be a dotted path such as Orders.Order"},
        {"fixed columns", {{"format", "fixed"}, {"fixed", {col}}}, "ok"},
        {"fixed without columns",
         {{"format", "fixed"}},
         kSftpLabel + ": format fixed needs `fixed`: [{name, start, length}, …]"},
        {"fixed with an empty list",
         {{"format", "fixed"}, {"fixed", json::array()}},
         kSftpLabel + ": format fixed needs `fixed`: [{name, start, length}, …]"},
        {"fixed start 0",
         {{"format", "fixed"}, {"fixed", {col, {{"name", "b"}, {"start", 0}, {"length", 1}}}}},
         columns},
        {"fixed length 0", {{"format", "fixed"}, {"fixed", {{{"name", "b"}, {"start", 1}, {"length", 0}}}}}, columns},
        {"fixed blank name", {{"format", "fixed"}, {"fixed", {{{"name", " "}, {"start", 1}, {"length", 1}}}}}, columns},
        {"fixed columns ignored by csv",
         {{"format", "csv"}, {"fixed", {{{"name", ""}, {"start", 0}, {"length", 0}}}}},
         "ok"},

        // Pattern
        {"pattern", {{"pattern", "ORD_*.csv"}}, "ok"},
        {"empty pattern", {{"pattern", ""}}, "ok"},
        {"options before pattern",
         {{"csv", {{"delimiter", ";;"}}}, {"pattern", "bad\xFF"}},
         kSftpLabel + ": csv.delimiter must be one character (or tab), got ';;'"},

        // After
        {"archive without folder", {{"after", "archive"}}, kSftpLabel + ": `after: archive` needs `archive_dir`"},
        {"archive with a blank folder",
         {{"after", "archive"}, {"archive_dir", "  "}},
         kSftpLabel + ": `after: archive` needs `archive_dir`"},
        {"archive with folder", {{"after", "archive"}, {"archive_dir", "/done"}}, "ok"},
        {"capital Archive",
         {{"after", "Archive"}, {"archive_dir", "/done"}},
         kSftpLabel + ": `after` must be archive, delete or keep, got 'Archive'"},
        {"delete", {{"after", "delete"}}, "ok"},

        // Limits
        {"max_records 0",
         {{"max_records", 0}},
         kSftpLabel + ": max_files, max_records and max_file_bytes must be at least 1"},
        {"max_files 0",
         {{"max_files", 0}},
         kSftpLabel + ": max_files, max_records and max_file_bytes must be at least 1"},
        {"max_file_bytes 0",
         {{"max_file_bytes", 0}},
         kSftpLabel + ": max_files, max_records and max_file_bytes must be at least 1"},
        {"after before limits",
         {{"after", "move"}, {"max_files", 0}},
         kSftpLabel + ": `after` must be archive, delete or keep, got 'move'"},
        {"limits of 1", {{"max_records", 1}, {"max_files", 1}, {"max_file_bytes", 1}, {"min_age_secs", 0}}, "ok"},
    };
    // Labelled with `what` instead of the dumped patch: `dump()` throws by default on text that is
    // not valid UTF-8, and "options before pattern" holds a 0xFF byte.
    for (const auto& c : cases) EXPECT_EQ(sftp_outcome(c.change), c.outcome) << c.what;
}

// Kept out of the table because the table compares whole messages, and here just the beginning is
// pinned.
TEST(SftpSettingsCheck, PatternErrorFollowsTheLabel) {
    // 0xFF can never occur in valid UTF-8, which makes the pattern faulty. A hex escape takes in
    // every hex digit after it, so the character following `\xFF` must not be a digit or a letter
    // from a to f; `*` ends it.
    const std::string message = sftp_outcome({{"pattern", "bad\xFF*"}});
    // Ends the comparison after the colon, so the reason that follows may be reworded without
    // breaking the test, while the label and the quoted pattern may not.
    EXPECT_TRUE(message.starts_with(kSftpLabel + ": pattern 'bad\xFF*': ")) << message;
}

}  // namespace
}  // namespace kelm::sources::poll
