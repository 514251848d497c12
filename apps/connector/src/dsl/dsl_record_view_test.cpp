/*
 * Checks both forms of `dsl_record_view` on the same records: the one that reads the record itself
 * and the one handed a first read. Accepted records go through `condition_on`, which compiles a
 * condition and expects the same verdict on both views. Refused records are compared by message,
 * with the reader's own text as the expected tail. The second form may point into the caller's
 * read or into `wrapped`, so both must outlive the view wherever it is followed.
 */
#include "dsl/dsl_record_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dsl/dsl_program.hpp"

namespace kelm::dsl {
namespace {

using nlohmann::json;

// Wrapping this reading by mistake would show: `source` would be "record" and the amount would sit
// at `metadata.metadata.amount`, so the first case below would be dropped.
const char* const kViewedReading = R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "running"}, "metadata": {"amount": 7}})";

// Taking the reader's text at run time keeps the refusal cases independent of its wording.
// "<reads>" stands in for a value that reads after all, so that the comparison fails visibly.
std::string reader_message(const json& value) {
    auto r = core::CanonicalMachineData::deserialize_value(value);
    return r ? "<reads>" : r.error().message;
}

// The record's first read as the engine keeps it beside the value.
Result<core::CanonicalMachineData> first_read(const json& record) {
    const auto stripped = core::strip_reserved_keys(record);
    // An empty `stripped` means the record itself is read.
    return core::CanonicalMachineData::deserialize_value(stripped ? *stripped : record);
}

// What conditions see of a record: each expression's verdict, or the view's
// refusal. The view made from a first read sees the same.
std::string condition_on(const std::string& when, const json& record) {
    auto program = dsl_compile("when " + when);
    EXPECT_TRUE(program) << when;
    // EXPECT_TRUE does not end the function, so this return keeps a failed compile from being
    // dereferenced; the empty text matches no expected verdict.
    if (!program) return "";
    auto verdict = [&](const Result<const core::CanonicalMachineData*>& view) -> std::string {
        if (!view) return "view error: " + view.error().message;
        auto kept = program->keeps(**view);
        if (!kept) return "error: " + kept.error().message;
        return *kept ? "kept" : "dropped";
    };
    auto made = dsl_record_view(record);
    // `made` holds its record by value, so its address is passed on to let one lambda judge both
    // forms.
    const std::string alone = made ? verdict(&*made) : verdict(std::unexpected(made.error()));
    const auto read = first_read(record);
    // Declared outside the call because `view` points here when the record had to be wrapped.
    std::optional<core::CanonicalMachineData> wrapped;
    auto view = dsl_record_view(record, read, wrapped);
    EXPECT_EQ(verdict(view), alone) << when;
    // A record that read is viewed as its read, never copied.
    if (read && view) EXPECT_EQ(*view, &*read) << when;
    return alone;
}

TEST(DslRecordView, WhatConditionsReadOfEachRecord) {
    json reading = json::parse(kViewedReading);
    json reading_with_hook = reading;
    reading_with_hook["_hook"] = {{"id", 1}};
    // The amount is 5 here and 7 in the reading, so a verdict also tells which record was seen.
    const json business = {{"_hook", {{"path", "/in"}}}, {"amount", 5}};
    const json nested_underscore = {{"order", {{"_internal", 1}}}};

    const struct {
        const char* name;
        json record;
        std::string when;
        std::string verdict;
    } cases[] = {
        {"a machine reading is read as it is", reading, "source == \"press\" && metadata.amount == 7", "kept"},
        {"a reserved key does not spoil a reading", reading_with_hook, "machine.id == \"m1\"", "kept"},
        {"nor is it part of the view", reading_with_hook, "metadata._hook == null", "kept"},
        {"a business record reads under metadata", business, "metadata.amount == 5", "kept"},
        {"with its reserved keys", business, "metadata._hook == \"{\\\"path\\\":\\\"/in\\\"}\"", "kept"},
        {"and the placeholders of a reading", business,
         "source == \"record\" && machine.id == \"record\" && status.state == \"unknown\"", "kept"},
        {"the empty object has empty metadata", json::object(), "metadata.x == null && source == \"record\"", "kept"},
        {"nested members are never reserved", nested_underscore, "metadata.order._internal == 1", "kept"},
        {"a false condition", business, "metadata.amount > 5", "dropped"},
    };
    for (const auto& c : cases) EXPECT_EQ(condition_on(c.when, c.record), c.verdict) << c.name;
}

TEST(DslRecordView, RefusesWhatCannotBeViewed) {
    const json machine_text = {{"machine", "m1"}, {"amount", 5}};
    // All the required members are present and only the id is empty, so this refusal comes from a
    // bad value, not from a missing member.
    const json broken_reading = {{"machine", {{"id", ""}}},
                                 {"source", "s"},
                                 {"timestamp", "2026-01-01T00:00:00Z"},
                                 {"status", {{"state", "running"}}}};
    const struct {
        const char* name;
        json record;
        std::string prefix;
    } cases[] = {
        {"an array", json::array({1, 2}), "needs a JSON object record: "},
        {"a bare string", "text", "needs a JSON object record: "},
        {"null", nullptr, "needs a JSON object record: "},
        {"a machine that is a string", machine_text, "needs a CanonicalMachineData frame: "},
        {"a reading that does not read", broken_reading, "needs a CanonicalMachineData frame: "},
    };
    for (const auto& c : cases) {
        auto view = dsl_record_view(c.record);
        ASSERT_FALSE(view) << c.name;
        // None of these records has a top-level "_" key, so reading them unstripped gives the same
        // text as the view's own read.
        EXPECT_EQ(view.error().message, c.prefix + reader_message(c.record)) << c.name;
        std::optional<core::CanonicalMachineData> wrapped;
        // The first read is a temporary that ends with this statement. That is enough here, since
        // only the error is looked at afterwards.
        auto after_read = dsl_record_view(c.record, first_read(c.record), wrapped);
        ASSERT_FALSE(after_read) << c.name;
        EXPECT_EQ(after_read.error().message, view.error().message) << c.name;
    }
}

// Every member a machine record lacks is named at once, in the manual's
// order.
TEST(DslRecordView, NamesEveryMissingMemberAtOnce) {
    // Each record has a `machine`; without one it would be wrapped instead of refused. The cases
    // cover the list with one, two and three names.
    const struct {
        json record;
        std::string lacks;
    } cases[] = {
        {{{"machine", {{"id", "m1"}}}}, "`timestamp`, `source` and `status`"},
        {{{"machine", {{"id", "m1"}}}, {"source", "s"}, {"status", {{"state", "running"}}}}, "`timestamp`"},
        {{{"machine", {{"id", "m1"}}}, {"status", {{"state", "running"}}}}, "`timestamp` and `source`"},
    };
    for (const auto& c : cases) {
        auto view = dsl_record_view(c.record);
        ASSERT_FALSE(view) << c.record.dump();
        EXPECT_EQ(view.error().message, "needs a CanonicalMachineData frame: the record lacks " + c.lacks +
                                            ", which every machine record carries (see the manual's Data contract)");
    }
}

TEST(DslRecordView, AWrappedRecordIsStampedNow) {
    const auto before = core::Instant::now();
    auto view = dsl_record_view(json{{"amount", 5}});
    const auto after = core::Instant::now();
    ASSERT_TRUE(view) << view.error().message;
    // The lower bound drops the fraction of `before`, so a stamp cut to whole seconds still
    // passes. The extra parentheses keep the comma inside the braces from splitting the macro's
    // arguments.
    EXPECT_GE(view->timestamp, (core::Instant{before.seconds, 0}));
    EXPECT_LE(view->timestamp, after);
    EXPECT_EQ(view->source, "record");
    EXPECT_EQ(view->machine.id, "record");
    EXPECT_EQ(view->status.state, core::RunState::unknown);
    EXPECT_TRUE(view->axes.empty());
    EXPECT_FALSE(view->spindle);
    // Exactly one member: the placeholder source and machine id must not leak into the metadata.
    ASSERT_EQ(view->metadata.size(), 1u);
    EXPECT_EQ(view->metadata.at("amount"), 5);
}

}  // namespace
}  // namespace kelm::dsl
