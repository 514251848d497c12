/*
 * Pins down the text form of trace steps and the status derived from them. One helper builds
 * entries with a fixed kind, port and time, which are then encoded, decoded, or sealed and opened
 * with a test key. Malformed plain text decodes to an empty list silently, whereas sealed text
 * that cannot be opened also logs an error. The returned list is empty in both cases, so the log
 * captures are what tells the two apart.
 */
#include "flow/store/trace_entry.hpp"

#include <gtest/gtest.h>

#include "flow/store/pipeline_store_test_support.hpp"
#include "flow/store/trace_db.hpp"

namespace kelm::pipeline::store {
namespace {

using namespace testing;
using model::TraceStatus;

// The fixed instant is 2026-03-01T08:15:02.250Z, the ts text that the expected strings below spell
// out.
TraceEntry entry(std::string node, TraceStatus status, std::optional<std::string> message = std::nullopt) {
    return TraceEntry{std::move(node), "map", "out", status, core::Instant{1772352902, 250000000}, std::move(message)};
}

TEST(TraceEntries, StoredFormIsCompactInMemberOrderWithNullMessages) {
    EXPECT_EQ(encode_trace_entries({}), "[]");
    EXPECT_EQ(
        encode_trace_entries({entry("a", TraceStatus::Ok), entry("b", TraceStatus::Fail, "bad \"x\"")}),
        R"([{"node_id":"a","kind":"map","port":"out","status":"ok","ts":"2026-03-01T08:15:02.250Z","message":null},)"
        R"({"node_id":"b","kind":"map","port":"out","status":"fail","ts":"2026-03-01T08:15:02.250Z","message":"bad \"x\""}])");
}

TEST(TraceEntries, DecodingAcceptsBothFormsAndReadsAnythingElseAsNoSteps) {
    const auto one = std::vector<TraceEntry>{entry("a", TraceStatus::Drop)};
    const auto one_with_message = std::vector<TraceEntry>{entry("a", TraceStatus::Drop, "why")};
    // The closing brace is left off so that cases can append further members before closing the
    // object.
    const std::string object =
        R"({"node_id":"a","kind":"map","port":"out","status":"drop","ts":"2026-03-01T08:15:02.250Z")";
    struct Case {
        std::string text;
        std::vector<TraceEntry> expected;
    };
    // A duplicate node_id, an unknown status, a missing ts or an unreadable ts each empties the
    // whole result. An unknown member such as extra is skipped, and a message may be absent or
    // null. The offset case is the same instant: 15:15:02.250 at +07:00 is 08:15:02.250Z.
    const Case cases[] = {
        {"[]", {}},
        {" \t\r\n[] \n", {}},
        {"[] x", {}},
        {"{}", {}},
        {object + "}]", {}},
        {"[" + object + "}]", one},
        {"[" + object + ",\"message\":null}]", one},
        {"[" + object + ",\"message\":\"why\",\"extra\":[1]}]", one_with_message},
        {R"([["a","map","out","drop","2026-03-01T08:15:02.250Z","why"]])", one_with_message},
        {R"([["a","map","out","drop","2026-03-01T08:15:02.250Z"]])", one},
        {R"([{"node_id":"a","kind":"map","port":"out","status":"drop","ts":"2026-03-01T15:15:02.250+07:00"}])", one},
        {"[" + object + ",\"node_id\":\"b\"}]", {}},
        {R"([{"node_id":"a","kind":"map","port":"out","status":"skipped","ts":"2026-03-01T08:15:02.250Z"}])", {}},
        {R"([{"node_id":"a","kind":"map","port":"out","status":"ok"}])", {}},
        {R"([{"node_id":"a","kind":"map","port":"out","status":"ok","ts":"yesterday"}])", {}},
    };
    LogCapture log(kTraceLog);
    for (const auto& c : cases) EXPECT_EQ(decode_trace_entries(nullptr, c.text), c.expected) << c.text;
    EXPECT_TRUE(log.lines().empty());
}

TEST(TraceEntries, SealedTextOpensUnderTheEntriesLabelOnly) {
    const auto entries = std::vector<TraceEntry>{entry("a", TraceStatus::Timeout, "late")};
    const auto& key = *test_key();
    const auto sealed = secrets::seal_text(key.data_key, key.key_id, kEntriesLabel, encode_trace_entries(entries));
    EXPECT_EQ(decode_trace_entries(&key, sealed), entries);

    // Three ways to fail follow: the wrong label, the wrong key and no key. Each gives an empty
    // list and one log line, hence the count of 3.
    LogCapture log(kTraceLog);
    const auto other_label = secrets::seal_text(key.data_key, key.key_id, kValueLabel, encode_trace_entries(entries));
    EXPECT_TRUE(decode_trace_entries(&key, other_label).empty());
    const auto other_key = key_from("another master key, long enough");
    EXPECT_TRUE(decode_trace_entries(other_key.get(), sealed).empty());
    EXPECT_TRUE(decode_trace_entries(nullptr, sealed).empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3U);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("error: trace entries: ")) << line;
}

TEST(TraceEntries, OverallStatusPrecedence) {
    using S = TraceStatus;
    struct Case {
        std::vector<S> steps;
        S expected;
    };
    // Severity decides, not position: Drop beside Fail gives Fail in both orders, and Timeout
    // outranks a Fail that comes after it. No steps count as Ok.
    const Case cases[] = {
        {{}, S::Ok},
        {{S::Ok, S::Drop, S::Ok}, S::Drop},
        {{S::Drop, S::Fail}, S::Fail},
        {{S::Fail, S::Drop}, S::Fail},
        {{S::Ok, S::Timeout, S::Fail}, S::Timeout},
    };
    for (const auto& c : cases) {
        std::vector<TraceEntry> entries;
        for (const auto s : c.steps) entries.push_back(entry("n", s));
        EXPECT_EQ(overall_trace_status(entries), c.expected) << entries.size();
    }
}

}  // namespace
}  // namespace kelm::pipeline::store
