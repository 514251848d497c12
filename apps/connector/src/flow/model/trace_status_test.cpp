/*
 * Checks the status words against their enum values, then the JSON forms a stored status may take.
 * Whole messages are compared in most places, positions included, so a change in the reader's
 * wording or column counting shows up here. The last test reads statuses as elements of an array,
 * where the path of the error matters too.
 */
#include "flow/model/trace_status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::model {
namespace {

// Takes each word through four conversions: word to status, status to word, JSON to status and
// status to JSON.
TEST(TraceStatus, WordsInOrder) {
    struct Case {
        std::string_view word;
        TraceStatus::Value status;
        // The enum's number, pinned so that reordering the enumerators is noticed.
        int rank;
    };
    const Case cases[] = {{"ok", TraceStatus::Ok, 0},
                          {"drop", TraceStatus::Drop, 1},
                          {"fail", TraceStatus::Fail, 2},
                          {"timeout", TraceStatus::Timeout, 3}};
    for (const auto& c : cases) {
        auto from_word = TraceStatus::from_word(c.word);
        ASSERT_TRUE(from_word.has_value()) << c.word;
        EXPECT_EQ(*from_word, c.status);
        EXPECT_EQ(static_cast<int>(from_word->value), c.rank);
        EXPECT_EQ(TraceStatus(c.status).as_str(), c.word);

        const std::string text = "\"" + std::string(c.word) + "\"";
        auto read = TraceStatus::read_json(text);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, c.status);
        // Written and read back.
        EXPECT_EQ(core::write_json_text(TraceStatus(c.status)), text);
    }
}

TEST(TraceStatus, FromWordMatchesTheWholeWordExactly) {
    // Neither case nor blanks are forgiven, and the whole text must match: "fails" and "okay"
    // begin with a valid word and still fail.
    for (std::string_view w : {"OK", "Timeout", "", " ok", "ok ", "fails", "okay"}) {
        auto r = TraceStatus::from_word(w);
        ASSERT_FALSE(r.has_value()) << w;
        EXPECT_EQ(r.error().message,
                  "unknown variant `" + std::string(w) + "`, expected one of `ok`, `drop`, `fail`, `timeout`");
    }
}

TEST(TraceStatus, ReadJsonForms) {
    struct Case {
        std::string_view text;
        std::string_view expected;  // the status word, or the error message
    };
    // Columns count from 1. An unknown word is reported at its closing quote, so "OK" in quotes
    // gives column 4, while the number in {"fail":1} is reported where it stands, at column 9. The
    // object form needs exactly one member: none fails at the closing brace, and a second one
    // fails after the first null.
    const Case cases[] = {
        {R"("fail")", "fail"},
        {R"(  "drop"  )", "drop"},
        {R"({"fail":null})", "fail"},
        {R"( { "timeout" : null } )", "timeout"},
        {R"("OK")", "unknown variant `OK`, expected one of `ok`, `drop`, `fail`, `timeout` at line 1 column 4"},
        {R"("Timeout")",
         "unknown variant `Timeout`, expected one of `ok`, `drop`, `fail`, `timeout` at line 1 column 9"},
        {R"({"fail":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {R"({"fail":"x"})", "invalid type: string \"x\", expected unit at line 1 column 11"},
        {R"({"fail":{}})", "invalid type: map, expected unit at line 1 column 9"},
        {R"({"fail":null,"ok":null})", "expected value at line 1 column 12"},
        {R"({})", "expected value at line 1 column 2"},
        {R"(1)", "expected value at line 1 column 1"},
        {R"([])", "expected value at line 1 column 1"},
        {R"(["ok"])", "expected value at line 1 column 1"},
        {R"(null)", "expected value at line 1 column 1"},
        {R"(true)", "expected value at line 1 column 1"},
        {R"({1:null})", "key must be a string at line 1 column 2"},
        {R"({"fail":null)", "EOF while parsing an object at line 1 column 12"},
        {R"("ok" x)", "trailing characters at line 1 column 6"},
    };
    for (const auto& c : cases) {
        auto r = TraceStatus::read_json(c.text);
        // Both outcomes become text, so one column of the table serves for the status word and the
        // error message.
        const std::string got = r ? std::string(r->as_str()) : r.error().message;
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(TraceStatus, ObjectFormNamesTheWordOfItsMember) {
    // The member name is matched with the same exactness as a plain string, so the capital letter
    // refuses it.
    auto r = TraceStatus::read_json(R"({"Fail":null})");
    ASSERT_FALSE(r.has_value());
    // The comparison stops before the column number, which is left open for this form.
    EXPECT_TRUE(r.error().message.starts_with(
        "unknown variant `Fail`, expected one of `ok`, `drop`, `fail`, `timeout` at line 1 column "))
        << r.error().message;
}

// Steps of one invocation are stored as an array; one bad status fails the
// whole list at its place.
TEST(TraceStatus, InsideAStoredList) {
    // The string form and the object form may be mixed within one array.
    auto ok = core::read_json_text<std::vector<TraceStatus>>(R"(["ok",{"drop":null},"timeout"])");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(*ok, (std::vector<TraceStatus>{TraceStatus::Ok, TraceStatus::Drop, TraceStatus::Timeout}));

    auto bad = core::read_json_text<std::vector<TraceStatus>>(R"(["ok","Fail"])");
    ASSERT_FALSE(bad.has_value());
    // with_path puts the zero-based index [1] in front. The column counts through the whole array
    // text: "Fail" with its quotes fills columns 7 to 12, and the error is placed at the closing
    // quote.
    EXPECT_EQ(bad.error().with_path(),
              "[1]: unknown variant `Fail`, expected one of `ok`, `drop`, `fail`, `timeout` at line 1 column 12");
}

}  // namespace
}  // namespace kelm::pipeline::model
