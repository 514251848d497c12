/*
 * Checks how version metadata is read from odd column values and how it is shown as JSON. The row
 * tests insert with raw SQL and read back through VersionStore, so they can plant types and
 * negative numbers that VersionStore::record would not write. The JSON tests fill a VersionMeta by
 * hand and compare the result of to_json.
 */
#include "release/versions/version_meta.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "release/versions/release_versions_test_support.hpp"

namespace kelm::release::versions {
namespace {

using testing::VersionsFile;

// Inserts one row whose columns after `number` are given as SQL values in
// the metadata column order, then reads it back.
Result<std::optional<VersionMeta>> read_row(const VersionsFile& file, VersionStore& store, const std::string& values) {
    auto inserted = file.exec("INSERT INTO flow_versions (" + std::string(kVersionMetaColumns) +
                              ", flow, defs) VALUES (1, " + values + ", '{\"nodes\":[]}', '{}')");
    EXPECT_TRUE(inserted) << values << ": " << inserted.error().message;
    auto meta = store.meta(1);
    // Clears the table before returning, because the next case inserts number 1 again and the
    // primary key would refuse it. The trigger that keeps versions unchanged stops updates, not
    // deletes.
    EXPECT_TRUE(file.exec("DELETE FROM flow_versions"));
    return meta;
}

TEST(VersionKindWords, RoundTripAndUnknownWordsAreDeploys) {
    for (const auto kind : {VersionKind::deploy, VersionKind::rollback, VersionKind::promotion, VersionKind::import_,
                            VersionKind::baseline}) {
        EXPECT_EQ(version_kind_from_word(version_kind_word(kind)), kind) << version_kind_word(kind);
    }
    EXPECT_EQ(version_kind_word(VersionKind::import_), "import");
    // The match is exact: a capital letter or a trailing space makes the word unknown.
    for (const char* word : {"", "Rollback", "hotfix", "import "}) {
        EXPECT_EQ(version_kind_from_word(word), VersionKind::deploy) << word;
    }
}

TEST(VersionMetaFromRow, OptionalColumnsDegradeRequiredOnesFailWithTheirType) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);

    // Successful and failing reads share one table of cases. The check is the text from describe
    // for a row that was read, or the error message for one that was not.
    struct Case {
        const char* values;  // deployed_at_ms .. co_authors
        std::string check;   // what the read gives, as a short text
    };
    // Writes number|kind|nodes,edges|rollback_of|source|co-authors, with "-" for an absent number
    // and ";" after each name. A source with nothing readable but its name "plant" comes out as
    // plant//0/-.
    const auto describe = [](const VersionMeta& m) {
        std::string out = std::to_string(m.number) + "|" + std::string(version_kind_word(m.kind)) + "|" +
                          std::to_string(m.nodes) + "," + std::to_string(m.edges) + "|";
        out += m.rollback_of ? std::to_string(*m.rollback_of) : "-";
        out += "|";
        if (m.source) {
            out += m.source->name + "/" + m.source->environment + "/" + std::to_string(m.source->version) + "/" +
                   (m.source->promotion_id ? std::to_string(*m.source->promotion_id) : "-");
        } else {
            out += "no source";
        }
        out += "|";
        for (const auto& name : m.co_authors) out += name + ";";
        return out;
    };
    // Column affinity decides what reaches the reader. SQLite converts text in an INTEGER column
    // only when it looks like a number, so 'soon', 'v2' and 'x' stay text, and 1.5 stays a real
    // because it has a fraction; '12' would have become an integer and passed. In the TEXT column
    // co_authors the bare 5 is stored as text, parses as a JSON number and is dropped for not
    // being an array. Blobs are never converted, so they fail where text is required and leave the
    // environment empty. The index in the messages counts from 0, with number at 0.
    const std::vector<Case> cases{
        {"0, 'a', NULL, 'deploy', 'h', 2, 1, NULL, NULL, 'ignored', 4, 5, NULL", "1|deploy|2,1|-|no source|"},
        {"0, 'a', NULL, 'hotfix', 'h', -2, -1, -3, NULL, NULL, NULL, NULL, NULL", "1|deploy|0,0|0|no source|"},
        {"0, 'a', 'm', 'rollback', 'h', 0, 0, 4, 'plant', NULL, NULL, NULL, NULL", "1|rollback|0,0|4|plant//0/-|"},
        {"0, 'a', 'm', 'promotion', 'h', 0, 0, NULL, 'plant', X'7161', 'x', 'y', NULL",
         "1|promotion|0,0|-|plant//0/-|"},
        {"0, 'a', 'm', 'promotion', 'h', 0, 0, NULL, 'plant', 'qa', 0, 3, NULL", "1|promotion|0,0|-|plant/qa/0/3|"},
        {"0, 'a', 'm', 'promotion', 'h', 0, 0, NULL, 'plant', 'qa', 12, NULL, NULL",
         "1|promotion|0,0|-|plant/qa/12/-|"},
        {"0, 'a', NULL, 'import', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, '[\"x\",\"y\"]'",
         "1|import|0,0|-|no source|x;y;"},
        {"0, 'a', NULL, 'baseline', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, '[]'", "1|baseline|0,0|-|no source|"},
        {"0, 'a', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, 'bob'", "1|deploy|0,0|-|no source|"},
        {"0, 'a', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, '[\"x\",2]'", "1|deploy|0,0|-|no source|"},
        {"0, 'a', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, '{\"x\":1}'", "1|deploy|0,0|-|no source|"},
        {"0, 'a', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, 5", "1|deploy|0,0|-|no source|"},
        {"'soon', 'a', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, NULL",
         "Invalid column type Text at index: 1, name: deployed_at_ms"},
        {"0, X'61', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, NULL",
         "Invalid column type Blob at index: 2, name: actor"},
        {"0, 'a', X'61', 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, NULL, NULL",
         "Invalid column type Blob at index: 3, name: message"},
        {"0, 'a', NULL, 'deploy', 'h', 1.5, 0, NULL, NULL, NULL, NULL, NULL, NULL",
         "Invalid column type Real at index: 6, name: nodes"},
        {"0, 'a', NULL, 'deploy', 'h', 0, 0, 'v2', NULL, NULL, NULL, NULL, NULL",
         "Invalid column type Text at index: 8, name: rollback_of"},
    };
    for (const auto& c : cases) {
        auto meta = read_row(file, *store, c.values);
        // The outer check is for a failed read, the inner one for a row that was not found.
        const std::string got = !meta ? meta.error().message : *meta ? describe(**meta) : "none";
        EXPECT_EQ(got, c.check) << c.values;
    }
}

TEST(VersionMetaFromRow, NegativeNumbersReadAsZero) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    // Read through list(), because meta() takes an unsigned number and could not ask for -4.
    ASSERT_TRUE(file.exec("INSERT INTO flow_versions (" + std::string(kVersionMetaColumns) +
                          ", flow, defs) VALUES (-4, 0, 'a', NULL, 'deploy', 'h', 0, 0, NULL, NULL, NULL, NULL, "
                          "NULL, NULL, '{}', '{}')"));
    auto rows = store->list();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ(rows->front().number, 0U);
}

TEST(VersionMetaToJson, TheHistoryObject) {
    VersionMeta meta;
    meta.number = 7;
    // Ends in 250 ms, which deployed_at drops and deployed_at_ms keeps.
    meta.deployed_at_ms = 1'772'352'902'250;
    meta.actor = "ann";
    meta.kind = VersionKind::promotion;
    meta.hash = "ab";
    meta.nodes = 3;
    meta.edges = 2;
    meta.source = VersionSource{"plant-a", "staging", 12, std::nullopt};
    // The keys come out sorted, inside source as well. The source has no promotion id, so its key
    // is missing rather than null.
    EXPECT_EQ(core::to_json_text(meta.to_json()),
              R"({"actor":"ann","co_authors":[],"deployed_at":"2026-03-01T08:15:02Z","deployed_at_ms":1772352902250,)"
              R"("edges":2,"hash":"ab","kind":"promotion","message":null,"nodes":3,"number":7,"rollback_of":null,)"
              R"("source":{"environment":"staging","name":"plant-a","version":12}})");

    // The same object goes on with its number, time and hash. Clearing the source shows that the
    // key stays and turns to null.
    meta.kind = VersionKind::rollback;
    meta.message = "back";
    meta.rollback_of = 4;
    meta.source = std::nullopt;
    meta.co_authors = {"bob"};
    EXPECT_EQ(
        core::to_json_text(meta.to_json()),
        R"({"actor":"ann","co_authors":["bob"],"deployed_at":"2026-03-01T08:15:02Z","deployed_at_ms":1772352902250,)"
        R"("edges":2,"hash":"ab","kind":"rollback","message":"back","nodes":3,"number":7,"rollback_of":4,)"
        R"("source":null})");

    // A source with an empty environment and version 0, as a row with unreadable details gives,
    // still shows both keys. Comparing json values works across signed and unsigned integers,
    // since nlohmann::json compares the numbers themselves.
    meta.source = VersionSource{"plant-a", "", 0, 42};
    EXPECT_EQ(meta.to_json()["source"],
              (nlohmann::json{{"name", "plant-a"}, {"environment", ""}, {"version", 0}, {"promotion_id", 42}}));
}

TEST(VersionMetaToJson, DeployedAtInWholeSecondsOrEmptyOffTheCalendar) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // Milliseconds are rounded down, not toward zero: -1500 is second -2, hence 23:59:58. The long
    // values are the first millisecond of year 0 and the last of year 9999, each followed by its
    // neighbour just outside, which gives an empty text. The limits of int64 lie about 292 million
    // years from 1970 and have to come out empty too.
    const std::vector<Case> cases{
        {0, "1970-01-01T00:00:00Z"},
        {1500, "1970-01-01T00:00:01Z"},
        {999, "1970-01-01T00:00:00Z"},
        {-1500, "1969-12-31T23:59:58Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
        {-62'167'219'200'001, ""},
        {253'402'300'799'999, "9999-12-31T23:59:59Z"},
        {253'402'300'800'000, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) {
        VersionMeta meta;
        meta.deployed_at_ms = c.ms;
        EXPECT_EQ(meta.to_json()["deployed_at"], c.text) << c.ms;
    }
}

}  // namespace
}  // namespace kelm::release::versions
