/*
 * Feeds backfill windows to normalise_backfill_window and checks either the rewritten ends or the
 * error text. Each test keeps its cases in a table and builds a fresh ConnectorConfig per row, so
 * a row never sees what an earlier one left. The first test compares whole messages; the second
 * compares the part before the parser's own reason, whose wording it leaves open.
 */
#include "config/load/load_steps.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::config {
namespace {

// On a refused row want_start and want_end stay unset and are not compared.
struct WindowCase {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> want_start;
    std::optional<std::string> want_end;
    std::string error;  // empty: accepted
};

TEST(NormaliseBackfillWindow, Cases) {
    // 03:04:05+07:00 on 2 January is 20:04:05Z on the 1st, so an offset can move the date as well.
    // The row pairing 11:00+01:00 with 10:00Z holds two equal instants, which pass because only a
    // start strictly after the end is refused.
    const std::vector<WindowCase> cases = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
        {"2024-01-02T03:04:05+07:00", std::nullopt, "2024-01-01T20:04:05.000Z", std::nullopt, ""},
        {"   ", "", std::nullopt, std::nullopt, ""},
        {" 2024-01-01 10:00:00.5z ", "2024-01-01t10:00:00.5Z", "2024-01-01T10:00:00.500Z", "2024-01-01T10:00:00.500Z",
         ""},
        {"2024-01-01T10:00:00.001Z", "2024-01-01T10:00:00Z", std::nullopt, std::nullopt,
         "connector.backfill.start must not be after end"},
        {"2024-01-01T11:00:00+01:00", "2024-01-01T10:00:00.000Z", "2024-01-01T10:00:00.000Z",
         "2024-01-01T10:00:00.000Z", ""},
        // The first and last UTC instants of four-digit years, and past them.
        {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00.000Z", "9999-12-31T23:59:59.000Z", ""},
        {"2024-01-01T00:00:00Z", "9999-12-31T23:59:59-01:00", std::nullopt, std::nullopt,
         "connector.backfill.end is not an RFC 3339 timestamp ('9999-12-31T23:59:59-01:00'): input is out of range"},
        {"0000-01-01T00:00:00+01:00", std::nullopt, std::nullopt, std::nullopt,
         "connector.backfill.start is not an RFC 3339 timestamp ('0000-01-01T00:00:00+01:00'): input is out of range"},
    };
    for (const auto& c : cases) {
        connector::ConnectorConfig connector;
        sinks::push::BackfillConfig window;
        window.start = c.start;
        window.end = c.end;
        connector.backfill.emplace(std::move(window));
        auto r = normalise_backfill_window(connector);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.start.value_or("-");
            EXPECT_EQ(r.error().message, c.error);
            // The ends are not checked after a refusal: start is rewritten before end is read, so
            // a bad end can leave a start that is already normalised.
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.start.value_or("-") << ": " << r.error().message;
        EXPECT_EQ(connector.backfill->start, c.want_start);
        EXPECT_EQ(connector.backfill->end, c.want_end);
    }
}

// The message quotes the setting and not the trimmed text, so ' yesterday ' keeps its outer
// blanks.
TEST(NormaliseBackfillWindow, UnreadableTimesNameFieldAndValueAsWritten) {
    struct Case {
        std::optional<std::string> start;
        std::optional<std::string> end;
        std::string prefix;
    };
    // The second row has a readable start, so the error must name the end. The third has a date
    // and time but no offset, without which it names no instant.
    const std::vector<Case> cases = {
        {" yesterday ", std::nullopt, "connector.backfill.start is not an RFC 3339 timestamp (' yesterday '): "},
        {"2024-01-01T00:00:00Z", "2024-01-01", "connector.backfill.end is not an RFC 3339 timestamp ('2024-01-01'): "},
        {"2024-01-01T00:00:00", std::nullopt,
         "connector.backfill.start is not an RFC 3339 timestamp ('2024-01-01T00:00:00'): "},
    };
    for (const auto& c : cases) {
        connector::ConnectorConfig connector;
        sinks::push::BackfillConfig window;
        window.start = c.start;
        window.end = c.end;
        connector.backfill.emplace(std::move(window));
        auto r = normalise_backfill_window(connector);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
        EXPECT_GT(r.error().message.size(), c.prefix.size()) << "a reason follows";
    }
}

}  // namespace
}  // namespace kelm::config
