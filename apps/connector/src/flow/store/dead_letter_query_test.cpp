/*
 * Checks dead-letter queries and edits end to end. The filter is tested alone, as text and
 * parameters; the other tests park letters in a store from the fixture, reshape rows with plain
 * SQL through side(), then call the store and compare what it lists, counts, selects or writes to
 * the audit trail. Expected ids rely on letters being numbered from 1 in the order they are
 * parked. Privacy rules and the sensitive-path lookup are set outside the store, so tests that
 * change them have to put them back.
 */
#include "flow/store/dead_letter_query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/heap_peak_test_support.hpp"
#include "flow/store/pipeline_store_test_support.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::store {
namespace {

using namespace testing;
using nlohmann::json;

// Compares clause text and parameters exactly, so moving a clause in where_clause breaks this test
// even if the new SQL selects the same rows: the ?n numbers depend on the order.
TEST(WhereClause, ClausesInOrderWithNumberedParameters) {
    struct Case {
        const char* name;
        DeadLetterQuery query;
        SqlFilter expected;
    };
    DeadLetterQuery everything;
    everything.status = "discarded";
    everything.source = " modbus ";
    everything.node = "map1";
    everything.q = "50%_off\\x";
    everything.since = "2026-01-01";
    everything.until = "2026-02-01T00:00:00+00:00";
    everything.ids = std::vector<std::int64_t>{4, 9};
    // Blank text adds no clause, as if the field were absent. An empty id list is different: it
    // becomes WHERE 0, which matches no row, so that a bulk action on an empty selection does not
    // reach every letter.
    const Case cases[] = {
        {"default", {}, {" WHERE status = ?1", {std::string("open")}}},
        {"all", {.status = "all"}, {"", {}}},
        {"blank texts", {.status = "all", .source = "  ", .node = "", .q = " \t", .since = "", .until = ""}, {"", {}}},
        {"empty ids", {.status = "all", .ids = std::vector<std::int64_t>{}}, {" WHERE 0", {}}},
        {"everything",
         everything,
         {" WHERE status = ?1 AND source = ?2 AND node_id = ?3 AND (error LIKE ?4 ESCAPE '\\' OR machine_id LIKE ?4 "
          "ESCAPE '\\' OR source LIKE ?4 ESCAPE '\\') AND ts >= ?5 AND ts <= ?6 AND id IN (SELECT value FROM "
          "json_each(?7))",
          {std::string("discarded"), std::string("modbus"), std::string("map1"), std::string("%50\\%\\_off\\\\x%"),
           std::string("2026-01-01"), std::string("2026-02-01T00:00:00+00:00"), std::string("[4,9]")}}},
    };
    for (const auto& c : cases) {
        auto filter = where_clause(c.query);
        ASSERT_TRUE(filter) << c.name;
        EXPECT_EQ(*filter, c.expected) << c.name;
    }
    // Status is matched exactly. Case and a leading blank count, and an empty status is refused
    // where the other text fields would ignore it.
    for (const char* status : {"OPEN", "", "closed", " open"}) {
        EXPECT_EQ(where_clause({.status = status}).error(),
                  DeadLetterError::invalid(std::string("unknown status '") + status +
                                           "' (open, replayed, discarded, superseded or all)"));
    }
}

// Adds to the store fixture a way to park numbered letters with known times, and a listing cut
// down to ids so that expectations show selection and order at a glance.
class DeadLetterQueryTest : public PipelineStoreFixture {
protected:
    // Letters 1..n, parked one second apart on 2026-01-01 from 00:00:01.
    void park_many(int n) {
        // Letter i gets machine id "m" plus i. Even ones come from "opcua" and odd ones keep the
        // source letter_of gives them, so a source filter has something to separate.
        for (int i = 1; i <= n; ++i) {
            auto letter = letter_of("m" + std::to_string(i));
            if (i % 2 == 0) letter.source = "opcua";
            park(letter);
        }
        // Parking stamps the current time, so the times are overwritten from the id: letter 3 gets
        // 00:00:03, and letter 61 would get 00:01:01 through the integer division.
        side().exec("UPDATE pipeline_dead_letters SET ts = printf('2026-01-01T00:%02d:%02d+00:00', id / 60, id % 60)");
    }
    // A failed listing is recorded as a test failure with its message and then read as an empty
    // list, so the calling test goes on to its own comparison.
    std::vector<std::int64_t> ids(const DeadLetterQuery& query) {
        auto listed = letters().list(query, false);
        EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
        std::vector<std::int64_t> out;
        for (const auto& letter : listed.value_or(std::vector<DeadLetter>{})) out.push_back(letter.id);
        return out;
    }
};

// Letter 6 is marked replayed, which leaves 1 to 5 for the default status. Each line below then
// changes one part of the query against that set.
TEST_F(DeadLetterQueryTest, ListsPageNewestFirstAndCountWithoutPaging) {
    park_many(6);
    side().exec("UPDATE pipeline_dead_letters SET status = 'replayed' WHERE id = 6");
    EXPECT_EQ(ids({}), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids({.oldest_first = true}), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The offset counts in listing order: newest first is 5, 4, 3, 2, 1, so skipping one and
    // taking two gives 4 and 3.
    EXPECT_EQ(ids({.limit = 2, .offset = 1}), (std::vector<std::int64_t>{4, 3}));
    // A limit of 0 is raised to 1; it does not mean "no rows" or "no limit".
    EXPECT_EQ(ids({.limit = 0}), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(ids({.offset = 50}), std::vector<std::int64_t>{});
    // Cast straight to a signed number this offset would be -1, which SQLite takes as no offset,
    // and the first page would come back. The store caps it first, so the page lies past the end.
    EXPECT_EQ(ids({.offset = std::numeric_limits<std::uint64_t>::max()}), std::vector<std::int64_t>{});
    EXPECT_EQ(ids({.status = "all", .source = "opcua"}), (std::vector<std::int64_t>{6, 4, 2}));
    // SQLite's LIKE ignores case for ASCII letters, so "M3" finds the machine id "m3".
    EXPECT_EQ(ids({.q = "M3"}), (std::vector<std::int64_t>{3}));
    // Both bounds are inclusive: the letters stamped exactly :02 and :03 are in the result.
    EXPECT_EQ(ids({.since = "2026-01-01T00:00:02+00:00", .until = "2026-01-01T00:00:03+00:00"}),
              (std::vector<std::int64_t>{3, 2}));
    // The comparison is on text, and a bare date is a prefix of every time on that day and sorts
    // before them all. As an upper bound it therefore excludes the whole day, and as a lower
    // bound, on the next line, it includes it.
    EXPECT_EQ(ids({.until = "2026-01-01"}), std::vector<std::int64_t>{});
    EXPECT_EQ(ids({.since = "2026-01-01"}).size(), 5U);
    // An id list narrows the other filters and does not replace them: 6 is named but is replayed,
    // so the default open status drops it.
    EXPECT_EQ(ids({.ids = std::vector<std::int64_t>{1, 6}}), (std::vector<std::int64_t>{1}));
    // Limit and offset are ignored by count, which gives the size of the whole selection for a
    // pager.
    EXPECT_EQ(letters().count({.limit = 1, .offset = 3}), 5);
    EXPECT_EQ(letters().count({.status = "all"}), 6);
    EXPECT_EQ(letters().count({.status = "closed"}).error().message(),
              "unknown status 'closed' (open, replayed, discarded, superseded or all)");
}

TEST_F(DeadLetterQueryTest, TheDefaultPageIsFiftyAndTheLargestFiveHundred) {
    // 501 rows are one more than the largest page, so a result of 500 proves the cap and not a
    // short table. The insert names no status; the rows are found by the default query because the
    // table makes them open.
    side().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
        "INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, value_json) "
        "SELECT 't', 's', 'm', 't', 'e', '{}' FROM n");
    EXPECT_EQ(ids({}).size(), 50U);
    EXPECT_EQ(ids({.limit = 1000}).size(), 500U);
}

// One edited column is filled and the origin is broken on purpose, to show that text which is not
// JSON reads as JSON null and does not fail the listing.
TEST_F(DeadLetterQueryTest, DocumentsOnlyWhenAskedAndEditedAlways) {
    park(letter_of("m1"));
    side().exec("UPDATE pipeline_dead_letters SET edited_value_json = '{\"fixed\":1}', origin_json = 'not json'");
    auto with = letters().list({}, true);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->at(0).value, (json{{"n", 1}}));
    EXPECT_EQ(with->at(0).origin, json());
    EXPECT_EQ(with->at(0).edited_value, (json{{"fixed", 1}}));
    EXPECT_TRUE(with->at(0).edited);
    auto without = letters().list({}, false);
    ASSERT_TRUE(without);
    // Without documents the optionals are empty, yet `edited` stays true: the row reader sets the
    // flag before it drops them.
    EXPECT_FALSE(without->at(0).value);
    EXPECT_FALSE(without->at(0).edited_value);
    EXPECT_TRUE(without->at(0).edited);
    EXPECT_EQ(without->at(0).node_id, "map1");

    // SQLite keeps text in an integer column when it cannot convert it. The reader must refuse
    // such a row, since reading it as an integer would quietly give 0.
    side().exec("UPDATE pipeline_dead_letters SET attempts = 'many'");
    EXPECT_EQ(letters().list({}, false).error(),
              DeadLetterError::internal("Invalid column type Text at index: 9, name: attempts"));
}

TEST_F(DeadLetterQueryTest, ADocumentSealedUnderAnotherKeyReadsAsNull) {
    // Opened with a master key, so the document parked next is stored sealed.
    open(test_key());
    park(letter_of("m1"));
    // The copy gives the letter a second document, so that two columns fail to open below.
    side().exec("UPDATE pipeline_dead_letters SET edited_value_json = value_json");
    auto other = TraceStore::open(path(), key_from("another master key, long enough"), 1.0);
    ASSERT_TRUE(other);
    LogCapture log(kDlqLog);
    auto listed = DeadLetterStore(*other).list({}, true);
    ASSERT_TRUE(listed);
    // The letter is still listed, with JSON null where the document could not be opened, and it
    // counts as edited because the column holds something.
    EXPECT_EQ(listed->at(0).value, json());
    EXPECT_TRUE(listed->at(0).edited);
    // One line per column that fails, in column order; the origin is NULL and is skipped without a
    // line.
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_TRUE(log.lines()[0].starts_with("error: dead letter column pipeline_dead_letters.value_json: "));
    EXPECT_TRUE(log.lines()[1].starts_with("error: dead letter column pipeline_dead_letters.edited_value_json: "));
}

// Tests of edit and of the bulk actions. Privacy rules outlive the store, so TearDown clears them;
// without that, a mask set by one test would hide values in the next.
class DeadLetterEditTest : public PipelineStoreFixture {
protected:
    void TearDown() override {
        privacy::set_privacy_rules({});
        PipelineStoreFixture::TearDown();
    }
    // The newest audit entry of one letter, since the trail lists newest first and is cut to one.
    // It throws if the letter has no entry.
    json audit_detail(std::int64_t id) { return letters().audit_trail(id, 1).at(0).detail; }
};

TEST_F(DeadLetterEditTest, RefusesWhatIsNotACorrection) {
    const auto id = park(letter_of("m1"));
    struct Case {
        std::optional<json> value;
        std::optional<json> origin;
        std::string message;
    };
    // JSON null counts as not sent, hence the same message for the first two cases. In the last
    // one a valid value comes with a bad origin, and the whole edit is refused.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "nothing to edit: send `value` and/or `origin`"},
        {json(), std::nullopt, "nothing to edit: send `value` and/or `origin`"},
        {json::array({1}), std::nullopt, "`value` must be a JSON object"},
        {json::object(), json(3), "`origin` must be a JSON object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(letters().edit(operator_actor(), id, c.value, c.origin).error(), DeadLetterError::invalid(c.message))
            << c.message;
    }
    EXPECT_EQ(letters().edit(operator_actor(), 9, json::object(), std::nullopt).error(), DeadLetterError::not_found());
    ASSERT_TRUE(letters().discard(operator_actor(), id, std::nullopt));
    EXPECT_EQ(letters().edit(operator_actor(), id, json::object(), std::nullopt).error(),
              DeadLetterError::conflict("discarded"));
    // The refused edits left no trace: the discard is the only audit entry, and the edited column
    // is still NULL. quote() makes NULL readable as text, apart from an empty string.
    EXPECT_EQ(side().column("SELECT action FROM pipeline_dead_letter_audit"), std::vector<std::string>{"discard"});
    EXPECT_EQ(side().column("SELECT quote(edited_value_json) FROM pipeline_dead_letters"),
              std::vector<std::string>{"NULL"});
}

TEST_F(DeadLetterEditTest, StoresTheCorrectionWithSecretsKeptAndListsTheChanges) {
    privacy::PrivacyRules rules;
    privacy::add_mask_field(rules.field_patterns, "password");
    privacy::set_privacy_rules(std::move(rules));
    const auto id = park(letter_of("m1", json{{"password", "pw-1"}, {"qty", 1}, {"tags", {"a"}}}));
    // Sent back as the API showed it, the password masked.
    auto edited =
        letters().edit(operator_actor(), id, json{{"password", "***"}, {"qty", 2}, {"tags", {"a"}}}, std::nullopt);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_TRUE(edited->edited);
    // The mask sent back is taken as "unchanged" and replaced by the stored password, so the
    // correction holds "pw-1" and not "***". The parked value keeps its own quantity of 1.
    EXPECT_EQ(edited->edited_value, (json{{"password", "pw-1"}, {"qty", 2}, {"tags", {"a"}}}));
    EXPECT_EQ(edited->value, (json{{"password", "pw-1"}, {"qty", 1}, {"tags", {"a"}}}));
    EXPECT_EQ(audit_detail(id),
              (json{{"value", {{"changes", {{{"path", "qty"}, {"before", 1}, {"after", 2}}}}, {"more", false}}}}));

    // A second edit compares against the first; a changed password shows masked.
    ASSERT_TRUE(letters().edit(operator_actor(), id, json{{"password", "pw-2"}, {"qty", 2}}, std::nullopt));
    // Quantity is 2 in both edits and is not listed; against the parked record it would show as 1
    // to 2. The tags were left out this time, so their one item is listed with null after.
    EXPECT_EQ(audit_detail(id), (json{{"value",
                                       {{"changes",
                                         {{{"path", "password"}, {"before", "***"}, {"after", "***"}},
                                          {{"path", "tags.0"}, {"before", "a"}, {"after", nullptr}}}},
                                        {"more", false}}}}));

    // The same document again: stored, nothing listed.
    ASSERT_TRUE(letters().edit(operator_actor(), id, json{{"password", "pw-2"}, {"qty", 2}}, std::nullopt));
    EXPECT_EQ(audit_detail(id), (json{{"value", {{"changes", json::array()}, {"more", false}}}}));
}

// A parked event's personal-data fields stay masked in the list of changes,
// as in the letter itself; the other fields show their values.
TEST_F(DeadLetterEditTest, AnEventsPersonalFieldsStayMaskedInTheChanges) {
    // The paths are relative to the event's data. "contact" names an object, so the phone below it
    // has to be masked too.
    auto paths = std::make_shared<const std::vector<privacy::SensitivePath>>(
        std::vector<privacy::SensitivePath>{{{"email"}}, {{"contact"}}});
    privacy::set_sensitive_path_lookup(
        [paths](std::string_view type) -> std::shared_ptr<const std::vector<privacy::SensitivePath>> {
            return type == "guest.updated" ? paths : nullptr;
        });
    const auto envelope = [](json data) {
        return json{{"event_id", "e1"},
                    {"type", "guest.updated"},
                    {"occurred_at", "2024-01-01T00:00:00Z"},
                    {"data", std::move(data)}};
    };
    const auto id =
        park(letter_of("m1", envelope({{"email", "carol-at-x"}, {"guest_id", "g1"}, {"contact", {{"phone", "1"}}}})));
    ASSERT_TRUE(letters().edit(
        operator_actor(), id,
        envelope({{"email", "carol@x.example"}, {"guest_id", "g2"}, {"contact", {{"phone", "2"}}}}), std::nullopt));
    // Taken away before the trail is read. The masks expected below were therefore written into
    // the entry by edit; audit_trail itself masks nothing.
    privacy::set_sensitive_path_lookup(nullptr);
    EXPECT_EQ(audit_detail(id), (json{{"value",
                                       {{"changes",
                                         {{{"path", "data.contact.phone"}, {"before", "***"}, {"after", "***"}},
                                          {{"path", "data.email"}, {"before", "***"}, {"after", "***"}},
                                          {{"path", "data.guest_id"}, {"before", "g1"}, {"after", "g2"}}}},
                                        {"more", false}}}}));
}

// A field rule that names an object, or a field inside array items, hides
// everything below it in the changes as it does in the letter.
TEST_F(DeadLetterEditTest, FieldRulesHideWhatTheyMaskInTheLetter) {
    // Each rule reaches its value in another way: an object at the top, a field inside array items
    // where the rule leaves out the index, the same object name deeper down, and a wildcard.
    struct Case {
        const char* rule;
        json parked;
        json corrected;
        const char* path;
    } cases[] = {
        {"address", {{"address", {{"line1", "A"}}}}, {{"address", {{"line1", "B"}}}}, "address.line1"},
        {"contacts.email", {{"contacts", {{{"email", "a"}}}}}, {{"contacts", {{{"email", "b"}}}}}, "contacts.0.email"},
        {"address",
         {{"customer", {{"address", {{"city", "X"}}}}}},
         {{"customer", {{"address", {{"city", "Y"}}}}}},
         "customer.address.city"},
        {"card.*", {{"card", {{"number", "1"}}}}, {{"card", {{"number", "2"}}}}, "card.number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        privacy::PrivacyRules rules;
        privacy::add_mask_field(rules.field_patterns, c.rule);
        privacy::set_privacy_rules(std::move(rules));
        const auto id = park(letter_of("m1", c.parked));
        ASSERT_TRUE(letters().edit(operator_actor(), id, c.corrected, std::nullopt));
        EXPECT_EQ(audit_detail(id),
                  (json{{"value",
                         {{"changes", {{{"path", c.path}, {"before", "***"}, {"after", "***"}}}}, {"more", false}}}}));
    }
}

TEST_F(DeadLetterEditTest, AnOriginWhereThereWasNoneStartsFromTheRecordPath) {
    const auto id = park(letter_of("m1"));
    ASSERT_TRUE(letters().edit(operator_actor(), id, std::nullopt, json{{"a", 1}}));
    // A missing origin counts as a single null at "(record)". That path is gone from the corrected
    // document, which also shows as null, and "a" appears as new.
    EXPECT_EQ(audit_detail(id), (json{{"origin",
                                       {{"changes",
                                         {{{"path", "(record)"}, {"before", nullptr}, {"after", nullptr}},
                                          {{"path", "a"}, {"before", nullptr}, {"after", 1}}}},
                                        {"more", false}}}}));
}

TEST_F(DeadLetterEditTest, FiftyChangesAreListedAndTheDocumentStoredWhole) {
    const auto id = park(letter_of("m1", json::object()));
    json sixty = json::object();
    // Starting at k100 keeps every key the same length, so sorting by text and by number agree.
    for (int i = 0; i < 60; ++i) sixty["k" + std::to_string(100 + i)] = i;
    auto edited = letters().edit(operator_actor(), id, sixty, std::nullopt);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->edited_value, sixty);
    const auto detail = audit_detail(id)["value"];
    // The empty object before is the path "(record)", then 49 new keys.
    EXPECT_EQ(detail["changes"].size(), 50U);
    EXPECT_EQ(detail["changes"][0]["path"], "(record)");
    EXPECT_EQ(detail["more"], true);
}

// Deep members under long keys make paths that grow with the square of the
// document: the listing then names the whole record, in bounded memory.
TEST_F(DeadLetterEditTest, ADeepDocumentWithLongKeysIsListedAsTheWholeRecord) {
    // Each of the 5000 zeros lies below 40 keys of 1000 characters, so its path alone takes about
    // 40 KB and all paths together about 200 MB, well over the 64 MiB allowed below.
    json deep = json::array();
    for (int i = 0; i < 5000; ++i) deep.push_back(0);
    for (int level = 0; level < 40; ++level)
        deep = json{{std::string(1000, static_cast<char>('a' + level % 26)), deep}};
    json changed = deep;
    changed["extra"] = 1;
    const struct {
        const char* name;
        json parked;
        json correction;
    } cases[] = {
        {"deep parked record", deep, changed},
        {"deep correction", json{{"a", 1}}, deep},
        {"both deep", deep, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = park(letter_of("m1", c.parked));
        core::test_support::HeapPeak heap;
        auto edited = letters().edit(operator_actor(), id, c.correction, std::nullopt);
        ASSERT_TRUE(edited) << edited.error().message();
        EXPECT_EQ(edited->edited_value, c.correction);
        const auto detail = audit_detail(id)["value"];
        ASSERT_EQ(detail["changes"].size(), 1U);
        EXPECT_EQ(detail["changes"][0]["path"], "(record)");
        // The entry carries a text in place of the document, and `more` tells the reader that the
        // changes are not listed one by one. The correction itself is stored whole.
        EXPECT_TRUE(detail["changes"][0]["after"].is_string()) << detail["changes"][0]["after"];
        EXPECT_EQ(detail["more"], true);
        if (heap.peak()) EXPECT_LT(*heap.peak(), std::size_t{64} << 20);
    }
}

TEST_F(DeadLetterEditTest, BulkSelectionAndDiscard) {
    for (int i = 0; i < 4; ++i) park(letter_of("m" + std::to_string(i)));
    side().exec("UPDATE pipeline_dead_letters SET status = 'replayed' WHERE id = 2");
    EXPECT_EQ(letters().bulk_action({}), (std::vector<std::int64_t>{1, 3, 4}));
    // A limit of 0 becomes 1 here as in a listing, and the oldest letter is taken first.
    EXPECT_EQ(letters().bulk_action({.limit = 0}), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(letters().bulk_action({.ids = std::vector<std::int64_t>{}}), std::vector<std::int64_t>{});
    EXPECT_EQ(letters().bulk_action({.status = "x"}).error().kind, DeadLetterError::Kind::Invalid);

    // Asking for every status lets the replayed letter 2 into the selection, so that the discard
    // has one letter to refuse and one to accept.
    const auto ids = letters().bulk_action({.status = "all", .ids = std::vector<std::int64_t>{2, 3}}).value();
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3}));
    const auto outcome = letters().bulk_discard(operator_actor(), ids, "cleanup");
    EXPECT_EQ(outcome.discarded, 1);
    ASSERT_EQ(outcome.errors.size(), 1U);
    EXPECT_EQ(outcome.errors[0].first, 2);
    EXPECT_EQ(outcome.errors[0].second.message(),
              "dead letter is already replayed; only open dead letters can be changed");
    // Each discarded letter has its own entry, followed by one for the whole action with no letter
    // id. The refused letter 2 has none.
    EXPECT_EQ(
        side().column("SELECT action || ' ' || quote(dead_letter_id) FROM pipeline_dead_letter_audit ORDER BY id"),
        (std::vector<std::string>{"discard 3", "bulk_discard NULL"}));
    EXPECT_EQ(letters().audit_trail(std::nullopt, 1).at(0).detail, (json{{"discarded", 1}, {"reason", "cleanup"}}));

    // Nothing selected still leaves its entry.
    letters().bulk_discard(operator_actor(), {}, std::nullopt);
    EXPECT_EQ(letters().audit_trail(std::nullopt, 1).at(0).detail, (json{{"discarded", 0}, {"reason", nullptr}}));
}

}  // namespace
}  // namespace kelm::pipeline::store
