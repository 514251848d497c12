/*
 * Checks the field table, the name rule, id generation, record building and time texts, mostly
 * through tables of input and expected output. Limits are tested on both sides: 64 and 65
 * characters, and the first and last writable millisecond with their neighbours.
 */
#include "apps/records/record_fields.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::apps::records {
namespace {

using nlohmann::json;

// "rev" is a column but not a member name, so it gives none: the lookup goes one way.
TEST(RecordFields, SystemMembersMapToTheirColumns) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"_id", "id"},
        {"_rev", "rev"},
        {"_created_at", "created_ms"},
        {"_updated_at", "updated_ms"},
        {"_created_by", "created_by"},
        {"_updated_by", "updated_by"},
        {"rev", std::nullopt},
        {"_other", std::nullopt},
    };
    for (const auto& [field, column] : cases) EXPECT_EQ(system_field_column(field), column) << field;
}

// "caf\xc3\xa9" ends in the two UTF-8 bytes of an accented letter, neither of which is an ASCII
// letter.
TEST(RecordFields, FieldNames) {
    const std::pair<std::string, bool> cases[] = {
        {"amount_2", true},     {"_private", true}, {"a", true},         {std::string(64, 'x'), true},
        {"2nd", false},         {"", false},        {"due-date", false}, {std::string(65, 'x'), false},
        {"caf\xc3\xa9", false}, {"a.b", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_record_field_name(name), valid) << name;
}

// With 12 random bytes each, a repeat among 50 ids is too unlikely to upset the test.
TEST(RecordFields, IdsAreTwentyFourLowerCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = new_record_id();
        ASSERT_EQ(id.size(), 24U);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50U);
}

// The data brings its own "_rev" and "_id", and "_rev" even as a text; the row's 4 and "r1" must
// replace them. An update time of -1 ms falls in the last millisecond of 1969, which shows
// flooring for times before 1970.
TEST(RecordFields, FromRowPutsTheSystemMembersOverTheData) {
    const json got =
        AppRecord::from_row("r1", R"({"title":"t","_rev":"mine","_id":"x"})", 4, 1'772'418'672'000, -1, "ann", "bob");
    const json want = {{"title", "t"},
                       {"_id", "r1"},
                       {"_rev", 4},
                       {"_created_at", "2026-03-02T02:31:12.000Z"},
                       {"_updated_at", "1969-12-31T23:59:59.999Z"},
                       {"_created_by", "ann"},
                       {"_updated_by", "bob"}};
    EXPECT_EQ(got, want);
    // Data that is no object, or no JSON at all, gives the system members only.
    for (const char* data : {"[1,2]", "not json", "7", ""}) {
        const json only = AppRecord::from_row("r", data, 1, 0, 0, "a", "a");
        // Six members mean that nothing of the unusable data was carried over.
        EXPECT_EQ(only.size(), 6U) << data;
    }
}

// The pairs one millisecond apart pin both ends of the range, and the int64 limits must give "" as
// well.
TEST(RecordFields, TimesOutsideTheWritableYearsAreEmpty) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200'001, ""},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(record_time_text(ms), text) << ms;
}

}  // namespace
}  // namespace kelm::apps::records
