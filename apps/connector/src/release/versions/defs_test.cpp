/*
 * Tests the snapshot's JSON text, what is collected from the stores, and how a snapshot is applied
 * and its apps document put back. Three in-memory stores stand behind the interfaces: each keeps
 * its contents in a public `held` member that tests set up directly, and logs successful writes in
 * a second list. Checking that log, and not just the result, shows that a refused snapshot wrote
 * nothing and that equal definitions were skipped. Stores a test does not name stay null, which
 * exercises the refusals for an instance that lacks them.
 */
#include "release/versions/defs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/versions/version_hash.hpp"

namespace kelm::release::versions {
namespace {

using nlohmann::json;

// One definition of each sort. The columns are deliberately not in alphabetical order, so a writer
// or reader that sorted them would fail the text and round-trip tests.
Defs full_defs() {
    Defs defs;
    defs.catalogue.push_back(EventType{
        .name = "press.cycle", .description = "one cycle", .owner = "ops", .schema = json{{"type", "object"}}});
    defs.lookups.push_back(LookupSchema{"shifts", LookupKind::xref, "shift codes", "planning", {"to", "from"}});
    defs.apps = json{{"schema", 1}, {"apps", {{"a", {{"id", "a"}}}}}};
    return defs;
}

TEST(DefsText, MembersInTheirOrderAppsOnlyWhenPresent) {
    EXPECT_EQ(defs_json_text(Defs{}), R"({"catalogue":[],"lookups":[]})");
    // Record members come out in their declared order, defaults such as the empty title included.
    // The apps document is plain JSON, whose object keys are kept sorted, so `apps` precedes
    // `schema` although it was built the other way round.
    EXPECT_EQ(defs_json_text(full_defs()),
              R"({"catalogue":[{"name":"press.cycle","title":"","description":"one cycle","owner":"ops","object":"",)"
              R"("version":1,"schema":{"type":"object"}}],)"
              R"("lookups":[{"name":"shifts","kind":"xref","description":"shift codes","owner":"planning",)"
              R"("columns":["to","from"]}],"apps":{"apps":{"a":{"id":"a"}},"schema":1}})");
}

TEST(DefsText, ReadsBackWhatItWritesAndDefaultsMissingMembers) {
    auto full = read_defs(defs_json_text(full_defs()));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full, full_defs());

    // Missing lists, a null `apps` and an unknown member all read as the empty snapshot, so none
    // of these texts is an error.
    for (const char* text : {"{}", R"({"catalogue":[]})", R"({"lookups":[],"apps":null})", R"({"other":1})"}) {
        auto read = read_defs(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(*read, Defs{}) << text;
    }
}

TEST(DefsText, RefusesTextThatIsNoDefinitions) {
    // In turn: no text, an array at the top, an object where a list belongs, a lookup schema with
    // nothing but its kind, and text left over after a complete value.
    for (const char* text : {"", "[]", R"({"catalogue":{}})", R"({"lookups":[{"kind":"xref"}]})", "{} x"}) {
        EXPECT_FALSE(read_defs(text)) << text;
    }
}

TEST(CollectDefinitions, AnInstanceWithoutDefinitionsHasTwoEmptyLists) {
    // Empty braces leave the three store pointers null, and collecting skips a null store without
    // an error.
    const Defs defs = collect_definitions({});
    EXPECT_EQ(defs, Defs{});
    EXPECT_EQ(defs_json_text(defs), R"({"catalogue":[],"lookups":[]})");
}

TEST(AppsInSnapshot, OnlyADocumentWithAtLeastOneApp) {
    const json with_app = json{{"schema", 1}, {"apps", {{"a", {{"id", "a"}}}}}};
    EXPECT_EQ(apps_in_snapshot(with_app), with_app);
    // In turn: null, an array, no `apps` member, an empty `apps` object, and an `apps` that has an
    // entry but is an array. The last one shows that the type counts as well as the size.
    for (const json& doc :
         {json(nullptr), json::array(), json{{"schema", 1}}, json{{"schema", 1}, {"apps", json::object()}},
          json{{"schema", 1}, {"apps", json::array({1})}}}) {
        EXPECT_EQ(apps_in_snapshot(doc), std::nullopt) << doc.dump();
    }

    // Creating and then deleting the only app gives the hash of no apps.
    const auto flow = pipeline::model::FlowDoc::from_json_text(R"({"nodes":[]})");
    ASSERT_TRUE(flow);
    Defs after_delete;
    after_delete.apps = apps_in_snapshot(json{{"schema", 1}, {"apps", json::object()}});
    Defs with_one;
    with_one.apps = apps_in_snapshot(with_app);
    EXPECT_EQ(version_hash(*flow, after_delete), version_hash(*flow, Defs{}));
    // The counterpart of the check above: without it, a hash that ignored apps altogether would
    // pass as well.
    EXPECT_NE(version_hash(*flow, with_one), version_hash(*flow, Defs{}));
}

TEST(ApplyDefinitions, AnEmptySnapshotAppliesAnythingElseIsRefusedNamed) {
    // The stores are tested for null only where the snapshot has something for them, so an empty
    // snapshot succeeds without one.
    EXPECT_TRUE(apply_definitions(Defs{}, {}));

    const auto event = [](const char* name) {
        return EventType{.name = name, .description = "", .owner = "", .schema = json::object()};
    };
    const auto lookup = [](std::string name) {
        return LookupSchema{std::move(name), LookupKind::codelist, "", "", {}};
    };
    struct Case {
        std::vector<EventType> events;
        std::vector<LookupSchema> lookups;
        std::optional<json> apps;
        std::string error;
    };
    // 1 + 62 = 63 characters, the longest name accepted. The cases below use it as it stands,
    // where it gets as far as the missing store, and with one more character, where the name
    // itself is refused.
    const std::string name63 = "a" + std::string(62, 'b');
    // Some cases have several faults and pin down which is reported. In the first, the event type
    // comes before the bad table name and the apps. With `9-shift_codes` before `Bad`, the missing
    // store is reported for the first table, because the checks run table by table and not rule by
    // rule.
    const std::vector<Case> cases{
        // Event types are checked first; here there is no catalogue.
        {{event("press.cycle")},
         {lookup("Bad")},
         json::object(),
         "event type 'press.cycle': this instance has no event catalogue"},
        {{}, {lookup("Shifts")}, std::nullopt, "lookup table 'Shifts': invalid name"},
        {{}, {lookup("shifts.v2")}, std::nullopt, "lookup table 'shifts.v2': invalid name"},
        {{}, {lookup("_shifts")}, std::nullopt, "lookup table '_shifts': invalid name"},
        {{}, {lookup("")}, std::nullopt, "lookup table '': invalid name"},
        {{}, {lookup(name63 + "c")}, std::nullopt, "lookup table '" + name63 + "c': invalid name"},
        {{}, {lookup(name63)}, std::nullopt, "lookup table '" + name63 + "': this instance has no lookup store"},
        {{},
         {lookup("9-shift_codes"), lookup("Bad")},
         std::nullopt,
         "lookup table '9-shift_codes': this instance has no lookup store"},
        {{}, {}, json{{"schema", 1}}, "apps: this instance has no apps store"},
    };
    for (const auto& c : cases) {
        Defs defs;
        defs.catalogue = c.events;
        defs.lookups = c.lookups;
        defs.apps = c.apps;
        auto applied = apply_definitions(defs, {});
        ASSERT_FALSE(applied) << c.error;
        EXPECT_EQ(applied.error().message, c.error);
    }
}

// A catalogue that refuses types whose owner is blank and remembers what was
// registered, in order.
class FakeEventTypes : public EventTypeStore {
public:
    std::vector<EventType> held;
    std::vector<std::string> registered;

    std::vector<EventType> user_types() const override { return held; }
    // Returns a copy, so the caller's value does not change when `held` does.
    std::optional<EventType> find(std::string_view name) const override {
        for (const auto& t : held)
            if (t.name == name) return t;
        return std::nullopt;
    }
    Result<void> check(const EventType& type) const override {
        if (type.owner.empty()) return fail("`owner` is required: the team accountable for the event");
        return {};
    }
    // Logs the name only after the check has passed, so `registered` lists successful writes. A
    // type of the same name is erased and the new one appended, which moves a replaced type to the
    // end of `held`.
    Result<void> register_type(EventType type) override {
        if (auto ok = check(type); !ok) return ok;
        registered.push_back(type.name);
        std::erase_if(held, [&](const EventType& t) { return t.name == type.name; });
        held.push_back(std::move(type));
        return {};
    }
};

EventType owned(std::string name, std::string owner = "ops") {
    return EventType{.name = std::move(name), .description = "d", .owner = std::move(owner), .schema = json::object()};
}

TEST(CollectDefinitions, TheCataloguesOwnTypesByName) {
    FakeEventTypes events;
    // Held out of order on purpose. Capital letters sort before small ones by byte value, hence
    // `B.type`, `a.type`, `b.type` below.
    events.held = {owned("b.type"), owned("B.type"), owned("a.type")};
    const Defs defs = collect_definitions({.events = &events});
    std::vector<std::string> names;
    for (const auto& t : defs.catalogue) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B.type", "a.type", "b.type"}));
    EXPECT_TRUE(defs.lookups.empty());
    EXPECT_FALSE(defs.apps.has_value());
}

TEST(ApplyDefinitions, ChecksEveryTypeFirstAndLeavesEqualTypesAlone) {
    FakeEventTypes events;
    events.held = {owned("kept.same"), owned("changed.one")};
    Defs defs;
    // One type equal to what is held, one with another owner and one that is new: the three ways a
    // type can go through the second pass.
    defs.catalogue = {owned("kept.same"), owned("changed.one", "plant"), owned("new.one")};

    // One bad type refuses the whole snapshot before anything registers.
    Defs with_bad = defs;
    // Placed last, so the three good types pass their checks before this one fails. A version that
    // registered while checking would leave names in the log.
    with_bad.catalogue.push_back(owned("bad.one", ""));
    auto refused = apply_definitions(with_bad, {.events = &events});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "event type 'bad.one': `owner` is required: the team accountable for the event");
    EXPECT_TRUE(events.registered.empty());

    // Without a lookup store a table has nowhere to go: refused before any
    // type changes.
    Defs with_table = defs;
    with_table.lookups.push_back(LookupSchema{"shifts", LookupKind::codelist, "", "", {}});
    EXPECT_FALSE(apply_definitions(with_table, {.events = &events}));
    EXPECT_TRUE(events.registered.empty());

    ASSERT_TRUE(apply_definitions(defs, {.events = &events}));
    // `kept.same` is missing from the log because it equals the held type; the other two appear in
    // snapshot order.
    EXPECT_EQ(events.registered, (std::vector<std::string>{"changed.one", "new.one"}));
    // The second time round nothing differs.
    ASSERT_TRUE(apply_definitions(defs, {.events = &events}));
    EXPECT_EQ(events.registered.size(), 2U);
    // An integer and a float of the same value are different content.
    defs.catalogue[0].schema = json{{"maximum", 1}};
    events.held[0].schema = json{{"maximum", 1.0}};
    ASSERT_TRUE(apply_definitions(defs, {.events = &events}));
    EXPECT_EQ(events.registered.back(), "kept.same");
}

// Lookup schemas held in memory; `broken` makes every call fail.
class FakeLookupSchemas : public LookupSchemaStore {
public:
    std::vector<LookupSchema> held;
    std::vector<LookupSchema> upserted;
    bool broken = false;

    Result<std::vector<LookupSchema>> schemas() const override {
        if (broken) return fail("database is locked");
        return held;
    }
    // Two levels of outcome: an error when the lookup fails, and an empty optional when there is
    // no such table. Applying treats the first as a refusal and the second as a table to create.
    Result<std::optional<LookupSchema>> find(std::string_view name) const override {
        if (broken) return fail("database is locked");
        for (const auto& s : held)
            if (s.name == name) return std::optional<LookupSchema>(s);
        return std::optional<LookupSchema>();
    }
    Result<void> upsert(const LookupSchema& schema) override {
        // The first pass of applying does not ask the store about the owner, so this refusal shows
        // up only once writing has begun.
        if (schema.owner == "refused") return fail("`description` (1000) or `owner` (200) is too long");
        upserted.push_back(schema);
        std::erase_if(held, [&](const LookupSchema& s) { return s.name == schema.name; });
        held.push_back(schema);
        return {};
    }
};

// An apps store that refuses documents naming `refuse` and remembers what
// replaced its document.
class FakeApps : public AppsDocumentStore {
public:
    // The `apps` object starts out empty, so collecting from a fresh store gives no apps although
    // a document exists.
    json held = json{{"schema", 1}, {"apps", json::object()}, {"seeded", json::array()}};
    std::vector<json> replaced;
    json document() const override { return held; }
    Result<std::optional<Replaced>> replace(const json& document, const std::optional<json>& expected) override {
        // Searches the whole serialised document, so the word is found in a key or a value at any
        // depth.
        if (document.dump().find("refuse") != std::string::npos) return fail("app key 'refuse' is refused; and more");
        // With no expected document the write goes ahead; with one, a mismatch is reported as an
        // empty result and not as an error, and nothing is changed or logged.
        if (expected && held != *expected) return std::nullopt;
        replaced.push_back(document);
        // The old document has to be copied out before the next line overwrites it.
        Replaced out{held, document};
        held = document;
        return out;
    }
};

TEST(AppsDefinitions, CollectedOnlyWithAnAppAndAppliedLastAndWhole) {
    FakeApps apps;
    EXPECT_FALSE(collect_definitions({.apps = &apps}).apps);
    apps.held["apps"]["a"] = json{{"id", "a"}};
    // The whole document is kept, `seeded` included, not just its `apps` object.
    EXPECT_EQ(collect_definitions({.apps = &apps}).apps, apps.held);

    FakeEventTypes events;
    Defs defs;
    defs.catalogue = {owned("new.one")};
    defs.apps = json{{"schema", 1}, {"apps", {{"refuse", json::object()}}}};
    auto refused = apply_definitions(defs, {.events = &events, .apps = &apps});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "apps: app key 'refuse' is refused; and more");
    // The types went in before the apps were tried; the apps stay.
    EXPECT_EQ(events.registered, std::vector<std::string>{"new.one"});
    // The refusal came before the fake logged or stored anything, so its document is the one set
    // up above.
    EXPECT_TRUE(apps.replaced.empty());

    defs.apps = json{{"schema", 1}, {"apps", {{"b", json::object()}}}};
    ASSERT_TRUE(apply_definitions(defs, {.events = &events, .apps = &apps}));
    ASSERT_TRUE(apply_definitions(defs, {.events = &events, .apps = &apps}));
    // Two applies give two writes: unlike types and tables, an apps document is not compared with
    // the one in place first.
    EXPECT_EQ(apps.replaced, (std::vector<json>{*defs.apps, *defs.apps}));
    // Without apps in the snapshot the document is left alone.
    defs.apps.reset();
    ASSERT_TRUE(apply_definitions(defs, {.events = &events, .apps = &apps}));
    EXPECT_EQ(apps.replaced.size(), 2u);
}

// What an apply replaced goes back, unless the document was edited since:
// an edit made while the refused deploy ran is kept.
TEST(AppsDefinitions, WhatWasReplacedGoesBackUnlessEditedSince) {
    // The same steps run twice, with and without an edit between applying and restoring, so the
    // edit alone accounts for the different outcome.
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited since" : "untouched");
        FakeApps apps;
        // An app of the instance's own, so there is something to lose if restoring goes wrong.
        apps.held["apps"]["mine"] = json{{"id", "mine"}};
        const json before = apps.held;
        Defs defs;
        defs.apps = json{{"schema", 1}, {"apps", {{"theirs", json::object()}}}};
        ReplacedDefinitions replaced;
        ASSERT_TRUE(apply_definitions(defs, {.apps = &apps}, &replaced));
        EXPECT_EQ(replaced.apps, before);
        // Changes the store directly, as a save by someone else would; the document then differs
        // from `replaced.apps_written`.
        if (edited) apps.held["apps"]["new"] = json{{"id", "new"}};
        const json now = apps.held;
        const auto restored = restore_definitions(replaced, &apps);
        EXPECT_EQ(restored.has_value(), !edited);
        // After an edit the document must still be what it was just before restoring; otherwise it
        // must equal the one from before the apply.
        EXPECT_EQ(apps.held, edited ? now : before);
    }
}

TEST(CollectDefinitions, EveryLookupSchemaByNameAndNoneWhenTheListingFails) {
    FakeLookupSchemas tables;
    // Neither sorted nor uniform in case: by bytes, `Parks` goes before `cost`, and `shifts`, held
    // first, ends up last.
    tables.held = {{"shifts", LookupKind::xref, "s", "o", {"a"}},
                   {"Parks", LookupKind::codelist, "", "", {}},
                   {"cost", LookupKind::codelist, "", "", {}}};
    const Defs defs = collect_definitions({.lookups = &tables});
    std::vector<std::string> names;
    for (const auto& s : defs.lookups) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Parks", "cost", "shifts"}));
    // Compares the full schema, so columns and owner are seen to survive collecting, not just the
    // name.
    EXPECT_EQ(defs.lookups.back(), tables.held.front());

    tables.broken = true;
    EXPECT_TRUE(collect_definitions({.lookups = &tables}).lookups.empty());
}

TEST(ApplyDefinitions, LookupTablesAreCheckedFirstThenCreatedOrWidenedNeverNarrowed) {
    FakeEventTypes events;
    FakeLookupSchemas tables;
    tables.held = {{"parks", LookupKind::codelist, "Parks", "QRV", {"name", "entity"}},
                   {"same", LookupKind::xref, "d", "o", {"x", "y"}}};
    Defs defs;
    defs.catalogue = {owned("new.one")};
    // `parks` gets a new description and one new column and does not mention its held `name`;
    // `shifts` does not exist yet; `same` asks for less than the table has.
    defs.lookups = {{"parks", LookupKind::codelist, "Parks v2", "QRV", {"entity", "region"}},
                    {"shifts", LookupKind::xref, "shift codes", "plan", {"from", "to"}},
                    // Its own columns, in another order, are all there.
                    {"same", LookupKind::xref, "d", "o", {"x"}}};

    // A kind conflict, a bad name or a store that fails refuses the whole
    // snapshot before any type or table changes.
    const struct {
        LookupSchema extra;
        bool broken;
        std::string error;
    } refusals[] = {
        {{"parks", LookupKind::xref, "", "", {}},
         false,
         "lookup table 'parks' exists with a different kind; it cannot be replaced"},
        {{"Parks.v2", LookupKind::codelist, "", "", {}}, false, "lookup table 'Parks.v2': invalid name"},
        {{"more", LookupKind::codelist, "", "", {}}, true, "database is locked"},
    };
    // Each refusal is appended after the valid definitions, so these have been checked by the time
    // the extra one fails. With `broken` set, the very first table lookup fails, which is why that
    // message names no table.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.error);
        Defs bad = defs;
        bad.lookups.push_back(r.extra);
        tables.broken = r.broken;
        auto refused = apply_definitions(bad, {.events = &events, .lookups = &tables});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, r.error);
        EXPECT_TRUE(events.registered.empty());
        EXPECT_TRUE(tables.upserted.empty());
    }
    tables.broken = false;

    ASSERT_TRUE(apply_definitions(defs, {.events = &events, .lookups = &tables}));
    EXPECT_EQ(events.registered, (std::vector<std::string>{"new.one"}));
    // `parks` holds name, entity and is given entity, region: the schema's own columns come first
    // and the missing `name` follows. `same` is absent because x widened by the held y equals the
    // table as it is.
    const std::vector<LookupSchema> expected{
        {"parks", LookupKind::codelist, "Parks v2", "QRV", {"entity", "region", "name"}},
        {"shifts", LookupKind::xref, "shift codes", "plan", {"from", "to"}},
    };
    EXPECT_EQ(tables.upserted, expected);
    // Applied again, nothing differs.
    ASSERT_TRUE(apply_definitions(defs, {.events = &events, .lookups = &tables}));
    // Still two: the widened `parks` now held has the column order that the merge produces again,
    // so it compares equal.
    EXPECT_EQ(tables.upserted.size(), 2U);

    // The store's refusal is named with its table; types stay registered.
    Defs refused_write;
    // A valid name, a store and no existing table of another kind: the checks pass, and the
    // failure comes from the write itself.
    refused_write.lookups = {{"fresh", LookupKind::codelist, "", "refused", {}}};
    auto failed = apply_definitions(refused_write, {.events = &events, .lookups = &tables});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "lookup table 'fresh': `description` (1000) or `owner` (200) is too long");
}

}  // namespace
}  // namespace kelm::release::versions
