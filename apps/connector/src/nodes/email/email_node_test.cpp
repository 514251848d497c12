// The email node up to the connection: rendering, recipients, attachments
// and their limits, the host allowlist and the dry run. Nothing here
// reaches a server: a record that got as far as sending would fail with a
// connection error instead of the message under test.
#include "nodes/email/email_node.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "nodes/email/email_test_support.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

using nlohmann::json;
using testing_support::make_node;
using testing_support::run_node;

// The effect a dry run recorded, or null when the record failed.
json dry_effect(const json& overrides, json record, std::string* failure = nullptr) {
    // Passing a recorder is what makes the run dry; the failure test below passes null for the
    // ordinary run. The failure text goes to `failure` when the caller supplied one.
    records::TestRecorder recorder;
    const auto ran = run_node(make_node(overrides), std::move(record), &recorder);
    if (!ran.ok()) {
        if (failure) *failure = ran.message();
        return nullptr;
    }
    const auto effects = recorder.sink_effects();
    // A non-fatal check, since gtest's fatal assertions cannot be used in a function that returns
    // a value. Execution goes on after a mismatch, so the return below still has to handle an
    // empty list.
    EXPECT_EQ(effects.size(), 1u);
    EXPECT_EQ(ran.last_trace(), "dry run: mail not sent (frame passed through unchanged)");
    return effects.empty() ? json(nullptr) : effects.front().record;
}

// Builds `n` distinct addresses numbered from 0, so a prefix "t" with 30 gives t0 to t29. Distinct
// prefixes keep the three recipient lists from overlapping.
json addresses(int n, const std::string& prefix) {
    json out = json::array();
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + "@example.com");
    return out;
}

TEST(EmailNode, FailuresBeforeSendingAreFinalAndNamed) {
    // Exactly the permitted size, 10485760 bytes, so the one-byte second attachment is what
    // crosses the limit.
    const std::string big(kMaxAttachmentBytes, 'a');
    struct Case {
        const char* what;
        json overrides;
        json record;
        std::string message;
    };
    // Each case overrides only the settings it is about. The recipient limit counts all three
    // lists together: 30 + 11 + 10 = 51. A null field is reported just like a missing one. For
    // Base64 the offset counts from zero: in the text broken into lines, the four characters
    // before the line feed are good, so the error is at offset 4. A line break is refused both
    // when it stands in the setting itself and when a record value brings it in, with a different
    // message for each.
    const std::vector<Case> cases{
        {"from with a literal line feed",
         {{"from", "a@example.com\nBcc: x@example.com"}},
         json::object(),
         "`from` contains a line break"},
        {"subject value with a line feed",
         {{"subject", "Report ${note}"}},
         {{"note", "a\nb"}},
         "${note} contains a line break; refusing to put it in a header"},
        {"to of a comma", {{"to", ","}}, json::object(), "`to` resolved to no recipient"},
        {"to value with a line feed",
         {{"to", "${who}"}},
         {{"who", "a@example.com\r\nb@example.com"}},
         "${who} contains a line break; refusing to put it in a header"},
        {"51 recipients",
         {{"to", addresses(30, "t")}, {"cc", addresses(11, "c")}, {"bcc", addresses(10, "b")}},
         json::object(),
         "more than 50 recipients"},
        {"reply_to with a line feed",
         {{"reply_to", "a@example.com\r\n"}},
         json::object(),
         "`reply_to` contains a line break"},
        {"path in the file name",
         {{"attachments", {{{"filename", "../x.csv"}, {"from", "csv"}}}}},
         {{"csv", "x"}},
         "attachment file name '../x.csv' must be a plain, non-empty name"},
        {"backslash in the file name",
         {{"attachments", {{{"filename", "a\\b.csv"}, {"from", "csv"}}}}},
         {{"csv", "x"}},
         "attachment file name 'a\\b.csv' must be a plain, non-empty name"},
        {"blank file name",
         {{"attachments", {{{"filename", "${name}"}, {"from", "csv"}}}}},
         {{"csv", "x"}, {"name", "   "}},
         "attachment file name '   ' must be a plain, non-empty name"},
        {"missing field",
         {{"attachments", {{{"filename", "a.csv"}, {"from", "report.csv"}}}}},
         json::object(),
         "attachment 'a.csv': 'report.csv' is not in the record"},
        {"null field",
         {{"attachments", {{{"filename", "a.csv"}, {"from", "csv"}}}}},
         {{"csv", nullptr}},
         "attachment 'a.csv': 'csv' is not in the record"},
        {"Base64 in lines",
         {{"attachments", {{{"filename", "a.bin"}, {"from", "b"}, {"base64", true}}}}},
         {{"b", "QUJD\nREVG"}},
         "attachment 'a.bin': 'b' is not Base64: invalid base64 character at offset 4"},
        {"URL-safe Base64",
         {{"attachments", {{{"filename", "a.bin"}, {"from", "b"}, {"base64", true}}}}},
         {{"b", "__8="}},
         "attachment 'a.bin': 'b' is not Base64: invalid base64 character at offset 0"},
        {"unpadded Base64",
         {{"attachments", {{{"filename", "a.bin"}, {"from", "b"}, {"base64", true}}}}},
         {{"b", "QUI"}},
         "attachment 'a.bin': 'b' is not Base64: invalid base64 length"},
        {"one byte over 10 MiB",
         {{"attachments", {{{"filename", "a.txt"}, {"from", "big"}}, {{"filename", "b.txt"}, {"from", "one"}}}}},
         {{"big", big}, {"one", "x"}},
         "attachments exceed 10 MB"},
        {"recipient that is not a mailbox",
         {{"to", "Night Shift"}},
         json::object(),
         "to address 'Night Shift': Missing domain or user"},
        {"host outside the allowlist",
         {{"smtp", {{"host", "10.0.0.1"}, {"security", "none"}}}},
         json::object(),
         "smtp host '10.0.0.1' is not in the allowlist (transform.executor.http_host_allowlist)"},
        // Admitted as a whole by the entry 127.0.0.1, but the SMTP client
        // would connect to 10.0.0.1.
        {"host with a path after an address",
         {{"smtp", {{"host", "10.0.0.1/x.127.0.0.1"}, {"security", "none"}}}},
         json::object(),
         "smtp host '10.0.0.1/x.127.0.0.1' is not a host name or address"},
    };
    for (const auto& c : cases) {
        // Each case runs for real and dry, and both must fail with the same message; a dry run
        // that skipped a check would report success for a mail that could not be sent.
        for (const bool dry : {false, true}) {
            records::TestRecorder recorder;
            const auto ran = run_node(make_node(c.overrides), c.record, dry ? &recorder : nullptr);
            // Stops at the first failure that is not final. The case name and message are printed,
            // since the table gives no other hint of which row it was.
            ASSERT_TRUE(ran.final()) << c.what << ": " << ran.message();
            EXPECT_EQ(ran.message(), "email node 'mail': " + c.message) << c.what;
            // The trace has to end with the same text as the error, so that either one names the
            // cause.
            EXPECT_EQ(ran.last_trace(), ran.message()) << c.what;
            // A refused record must leave no effect behind. This matters for the dry pass; in the
            // other one the recorder is not handed over and stays empty anyway.
            EXPECT_TRUE(recorder.sink_effects().empty());
        }
    }
}

// The counterpart of the failing cases above: one recipient or one byte more and the record would
// be refused. The recipients add up to 30 + 10 + 10 = 50, the attachments to 10485759 + 1 =
// 10485760 bytes.
TEST(EmailNode, LimitsAreInclusive) {
    // 50 recipients over the three lists, and exactly 10 MiB over two files.
    const json effect = dry_effect(
        {{"to", addresses(30, "t")},
         {"cc", addresses(10, "c")},
         {"bcc", addresses(10, "b")},
         {"attachments", {{{"filename", "a.txt"}, {"from", "big"}}, {{"filename", "b.txt"}, {"from", "one"}}}}},
        {{"big", std::string(kMaxAttachmentBytes - 1, 'a')}, {"one", "x"}});
    // Must be fatal: a failed run gives null, and looking up a key in a null JSON value throws.
    ASSERT_FALSE(effect.is_null());
    EXPECT_EQ(effect["message"]["sent_to"].size(), 50u);
    EXPECT_EQ(effect["message"]["attachments"],
              json::parse(R"([{"filename":"a.txt","bytes":10485759},{"filename":"b.txt","bytes":1}])"));
}

TEST(EmailNode, RecipientsSplitAtCommasAndEmptyPiecesAddNothing) {
    // The first `to` text splits into two recipients, and " , " yields none. `${nobody}` finds
    // nothing in the empty record, so `cc` adds nobody and the record still passes, whereas a `to`
    // without recipients fails. The empty pieces after the last comma of `bcc` vanish too. The
    // result keeps the order `to`, `cc`, `bcc`, with display names as written.
    const json effect = dry_effect(
        {{"to", {"a@example.com, Night <b@example.com>", " , "}}, {"cc", "${nobody}"}, {"bcc", "c@example.com,,"}},
        json::object());
    ASSERT_FALSE(effect.is_null());
    EXPECT_EQ(effect["message"]["sent_to"], json({"a@example.com", "Night <b@example.com>", "c@example.com"}));
}

TEST(EmailNode, AttachmentContentFromAnyValue) {
    // Values that are not text are attached as their JSON form: 42 takes 2 bytes, and the object
    // becomes {"a":1,"b":[true]}, which is 18. White space around Base64 is tolerated, unlike a
    // line break inside it, and its four characters decode to 3 bytes. The file names ".." and "
    // spaced.csv " hold no slash or backslash and are not blank, so they are accepted, the latter
    // with its spaces kept.
    const json effect = dry_effect({{"attachments",
                                     {{{"filename", "n.txt"}, {"from", "n"}},
                                      {{"filename", "o.json"}, {"from", "o"}},
                                      {{"filename", ".."}, {"from", "b"}, {"base64", true}},
                                      {{"filename", " spaced.csv "}, {"from", "n"}}}}},
                                   {{"n", 42}, {"o", {{"a", 1}, {"b", {true}}}}, {"b", "  QUJD\n"}});
    ASSERT_FALSE(effect.is_null());
    EXPECT_EQ(effect["message"]["attachments"], json::parse(R"([{"filename":"n.txt","bytes":2},
        {"filename":"o.json","bytes":18},{"filename":"..","bytes":3},{"filename":" spaced.csv ","bytes":2}])"));
}

TEST(EmailNode, DryRunRecordsTheMailSendsNothingAndMasksCredentials) {
    ::setenv(testing_support::kPasswordVariable, "pw-7fc1e2", 1);
    // `pin` holds the same text as the SMTP password, which lets the subject template carry the
    // credential into the recorded mail.
    const json record{
        {"order", "A-1"}, {"note", "line 1\nline 2"}, {"bold", "<b>Tom's</b> & co"}, {"pin", "pw-7fc1e2"}};
    // The password is given as a reference to the variable set above, so it has to be set before
    // the node is built and run here.
    const json effect = dry_effect({{"smtp",
                                     {{"host", "127.0.0.1"},
                                      {"port", 1},
                                      {"username", "plant"},
                                      {"password", std::string("${") + testing_support::kPasswordVariable + "}"}}},
                                    {"subject", "Order ${order} ${pin}"},
                                    {"body", "Note: ${note}"},
                                    {"html", "<p>${bold}</p>"}},
                                   record);
    ASSERT_FALSE(effect.is_null());
    // Compares the entire effect, so any extra key, such as the port or the user name, would fail
    // the test. The password text that came in through `pin` appears as ***. The line break in
    // `note` is kept in the body, though a header would refuse it. In the HTML, the inserted value
    // is escaped while the template's own <p> tags stay as they are.
    EXPECT_EQ(effect,
              (json{{"smtp_host", "127.0.0.1"},
                    {"message",
                     {{"sent_to", {"ops@example.com"}}, {"subject", "Order A-1 ***"}, {"attachments", json::array()}}},
                    {"text", "Note: line 1\nline 2"},
                    {"html", "<p>&lt;b&gt;Tom&#39;s&lt;/b&gt; &amp; co</p>"}}));
    // The record passes unchanged, without `email_result`.
    records::TestRecorder recorder;
    // Runs again with a recorder of its own because `dry_effect` returns only the effect and not
    // the record that comes out of the node.
    const auto ran = run_node(make_node({{"subject", "x"}}), record, &recorder);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran.record(), record);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::email
