// The app store over a real `apps.json`: loading, the saved bytes, every
// operation's effect on an entry, slugs, revisions and failed saves.
#include "apps/store/apps_file.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/store/apps_store_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::broken_app;
using testing::DataDir;
using testing::read_text;
using testing::TestClock;
using testing::valid_app;
using testing::write_text;
using Kind = AppStoreError::Kind;

// Narrows a `Stored` to its entry so that `write_app` and `publish` yield the same type as
// `unpublish` and `revert`. This lets one list or table hold all four. The validation report of a
// success is dropped; an error passes through with its kind and its own report.
AppsFile::Outcome<AppEntry> entry_of(AppsFile::Outcome<AppsFile::Stored> stored) {
    if (!stored) return std::unexpected(std::move(stored.error()));
    return std::move(stored->entry);
}

// Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
// returns one. A failed load therefore comes back as nullptr, and callers assert on the pointer
// before using it. The default clock is a temporary, but the function it hands out shares
// ownership of the counter, so the store may outlive it.
std::shared_ptr<AppsFile> load_from(const DataDir& dir, const TestClock& clock = {}) {
    auto store = AppsFile::load(dir.path(), clock.clock());
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
}

TEST(AppsFileLoad, MissingFileIsAnEmptyStoreAndTheFirstWriteCreatesIt) {
    DataDir dir;
    auto store = load_from(dir);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->snapshot()->apps.empty());
    // An empty store still shows all three members, so a reader of this value needs no check for a
    // missing `apps` or `seeded`.
    EXPECT_EQ(store->to_value(), json::parse(R"({"schema":1,"apps":{},"seeded":[]})"));
    ASSERT_TRUE(store->write_app(valid_app("demo"), std::nullopt, "ann", {}));
    const auto text = read_text(dir / "apps.json");
    EXPECT_EQ(json::parse(text)["schema"], 1);
    // The temporary file of a save must have been renamed or removed by the time `write_app`
    // returns. The directory listing below catches a leftover under another name as well.
    EXPECT_FALSE(std::filesystem::exists(dir / "apps.json.tmp"));
    // Nothing but apps.json is left beside it.
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(dir.path()))
        names.push_back(file.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"apps.json"});
}

// A definition as deep as a request may carry sits a few levels deeper in
// the file: it reads back at the next start, with every other app.
TEST(AppsFileLoad, ADefinitionAsDeepAsARequestTakesReadsBack) {
    // A shallow and a deep value take the same path, so a failure at 122 alone points to nesting
    // and not to the shape of the definition.
    for (const int levels : {20, 122}) {
        SCOPED_TRACE(levels);
        DataDir dir;
        json value = 1;
        // Each turn wraps the value in a one-element array: two turns make [[1]]. `json::array`
        // states the wrapping outright, where plain braces could be read as a copy of the value.
        for (int i = 0; i < levels; ++i) value = json::array({value});
        const json deep = valid_app(
            "deep", "Deep",
            {{"collections", {{"notes", {{"schema", {{"type", "object"}}}}}}},
             {"actions",
              {{"add", {{"type", "collection_create"}, {"collection", "notes"}, {"data", {{"w", value}}}}}}}});
        {
            // The inner scope drops the first store before the reload, so what is compared
            // afterwards can only have come from the file.
            auto store = load_from(dir);
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->write_app(valid_app("plain"), std::nullopt, "ann", {}));
            const auto written = store->write_app(deep, std::nullopt, "ann", {});
            // gtest evaluates the streamed text only when the assertion fails. That is what makes
            // `error()` legal here, since an expected that holds a value has no error to read.
            ASSERT_TRUE(written) << written.error().text;
            ASSERT_TRUE(store->publish("deep", "ann", {}));
        }
        auto reloaded = load_from(dir);
        ASSERT_TRUE(reloaded);
        ASSERT_EQ(reloaded->snapshot()->apps.size(), 2u);
        // Both copies are checked because the definition is written twice, as draft and as
        // published, each below the levels of the document, the app map and the entry.
        EXPECT_EQ(reloaded->to_value()["apps"]["deep"]["draft"], deep);
        EXPECT_EQ(reloaded->to_value()["apps"]["deep"]["published"], deep);
    }
}

// A refused file must stay as it was: the load may neither repair it nor replace it with an empty
// store, which would lose the apps in it. The cases cover a missing member, text after the end of
// the document, a repeated member and negative numbers where the store keeps unsigned ones.
TEST(AppsFileLoad, RefusedDocumentsNameThePathAndTheReason) {
    struct Case {
        std::string text;
        std::string reason;  // part of the message
    };
    const std::vector<Case> cases = {
        {R"({"apps":{}})", "schema"},
        {R"({"schema":1} x)", "line 1"},
        {R"({"schema":1,"schema":2})", "duplicate field `schema`"},
        {R"({"schema":1,"apps":{"a":{"id":"a","slug":"a","draft":{},"rev":1,"published_rev":0,"updated_at":1}}})",
         "updated_by"},
        {R"({"schema":-1})", "schema"},
        {R"({"schema":1,"apps":{"a":{"id":"a","slug":"a","draft":{},"rev":-1,"published_rev":0,"updated_at":1,)"
         R"("updated_by":"x"}}})",
         "rev"},
    };
    for (const auto& c : cases) {
        DataDir dir;
        write_text(dir / "apps.json", c.text);
        // Calls `load` directly, since `load_from` would record a failure for the very refusal
        // this test wants.
        auto store = AppsFile::load(dir.path());
        ASSERT_FALSE(store) << c.text;
        EXPECT_TRUE(store.error().starts_with((dir / "apps.json").string() + ": ")) << store.error();
        // Only a part of the reason is matched, so the wording around it may change while the
        // member or the line stays named.
        EXPECT_NE(store.error().find(c.reason), std::string::npos) << store.error();
        EXPECT_EQ(read_text(dir / "apps.json"), c.text);
    }
}

// The loaded text tests several tolerances at once: a schema number other than 1 is kept, unknown
// members are read past, `seeded` comes back sorted without its duplicate, and an entry without
// `published` counts as unpublished.
TEST(AppsFileLoad, MissingListsAreEmptyAndUnknownMembersGoAtTheNextSave) {
    DataDir dir;
    write_text(dir / "apps.json",
               R"({"schema":7,"extra":true,"seeded":["b","a","b"],"apps":{"a":{"id":"a","slug":"a","draft":)"
               R"({"id":"a"},"rev":3,"published_rev":0,"updated_at":5,"updated_by":"x","note":1}}})");
    auto store = load_from(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->snapshot()->seeded, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store->get("a")->rev, 3u);
    EXPECT_FALSE(store->get("a")->published);
    {
        auto writer = store->lock_writer();
        // Saves an unchanged copy of the document. The file is rewritten from the parsed fields,
        // which is why members the store does not know are gone afterwards.
        ASSERT_TRUE(store->save(writer, *store->snapshot()));
    }
    const auto saved = json::parse(read_text(dir / "apps.json"));
    EXPECT_EQ(saved["schema"], 7);
    EXPECT_FALSE(saved.contains("extra"));
    EXPECT_FALSE(saved["apps"]["a"].contains("note"));

    DataDir bare;
    write_text(bare / "apps.json", R"({"schema":1})");
    auto empty = load_from(bare);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->snapshot()->apps.empty());
    EXPECT_TRUE(empty->snapshot()->seeded.empty());
}

TEST(AppsFileSave, IndentedMembersInTheirOrderAndNoFinalNewline) {
    DataDir dir;
    TestClock clock;
    auto store = load_from(dir, clock);
    ASSERT_TRUE(store);
    // Members sent out of order are written sorted.
    const json def =
        json::parse(R"({"title":"Demo","pages":[{"title":"Home","id":"home","components":[]}],"id":"demo"})");
    ASSERT_TRUE(store->write_app(def, std::nullopt, "ann", {}));
    // The whole text is compared, so indentation, member order and the missing final newline are
    // all fixed. Entry members keep a set order, with `id` first and `published_by` last, while
    // the definition's own members come out sorted, as nlohmann's default object stores them. The
    // time 1000 is the test clock's start.
    EXPECT_EQ(read_text(dir / "apps.json"), R"({
  "schema": 1,
  "apps": {
    "demo": {
      "id": "demo",
      "slug": "demo",
      "draft": {
        "id": "demo",
        "pages": [
          {
            "components": [],
            "id": "home",
            "title": "Home"
          }
        ],
        "title": "Demo"
      },
      "published": null,
      "rev": 1,
      "published_rev": 0,
      "updated_at": 1000,
      "updated_by": "ann",
      "published_at": null,
      "published_by": null
    }
  },
  "seeded": []
})");
}

// One entry through every operation: what each changes and what it keeps.
TEST(AppsFileStates, EveryOperationChangesTheFieldsOfItsRow) {
    // The store gets a function that reads this clock's counter, so each `tick` below is seen by
    // the next operation without touching the store.
    TestClock clock;
    auto store = AppsFile::memory(clock.clock());
    const json v1 = valid_app("demo", "One");
    const json v2 = valid_app("demo", "Two", {{"slug", "the-demo"}});

    auto made = store->write_app(v1, std::nullopt, "ann", {});
    ASSERT_TRUE(made);
    AppEntry e = made->entry;
    EXPECT_EQ(e.draft, v1);
    EXPECT_FALSE(e.published);
    EXPECT_EQ(std::tuple(e.rev, e.published_rev, e.updated_at, e.updated_by), std::tuple(1u, 0u, 1000, "ann"));
    EXPECT_EQ(e.slug, "demo");
    EXPECT_FALSE(e.published_at);
    EXPECT_FALSE(e.published_by);

    // `run` performs the operation, and `change` edits a copy of the entry as it was before. A
    // field that `change` does not mention is thereby expected to stay the same, so a side effect
    // on any compared field fails the step.
    struct Step {
        std::string name;
        std::function<AppsFile::Outcome<AppEntry>()> run;
        std::function<void(const AppEntry& before, AppEntry& expected, std::int64_t now)> change;
    };
    // The steps build on each other and their order matters: each starts from the entry the one
    // before left. The draft revision goes 1, 2 at the changed write, 3 at the revert, 4 at the
    // second write of `v2`; the published revision goes 0, 1, 2. Steps that change nothing leave
    // the revisions and the times alone.
    const std::vector<Step> steps = {
        {"write, equal definition (members reordered)",
         [&] { return entry_of(store->write_app(json::parse(v1.dump()), std::nullopt, "bob", {})); },
         [](const AppEntry&, AppEntry&, std::int64_t) {}},
        {"publish, no published copy", [&] { return entry_of(store->publish("demo", "pat", {})); },
         [](const AppEntry& b, AppEntry& x, std::int64_t now) {
             x.published = b.draft;
             x.published_rev = b.published_rev + 1;
             x.published_at = now;
             x.published_by = "pat";
         }},
        {"publish, copy equal to the draft", [&] { return entry_of(store->publish("demo", "quin", {})); },
         [](const AppEntry&, AppEntry& x, std::int64_t now) {
             // Publishing an equal copy records who and when, but `published_rev` stays at 1
             // because the published content is the same.
             x.published_at = now;
             x.published_by = "quin";
         }},
        {"write, changed definition", [&] { return entry_of(store->write_app(v2, 1, "bob", {})); },
         [&](const AppEntry& b, AppEntry& x, std::int64_t now) {
             x.draft = v2;
             x.rev = b.rev + 1;
             x.updated_at = now;
             x.updated_by = "bob";
             x.slug = "the-demo";
         }},
        {"revert, copy differs from the draft", [&] { return store->revert("demo", "rita"); },
         [](const AppEntry& b, AppEntry& x, std::int64_t now) {
             // The slug is left out on purpose: the draft is `v1` again, which names no slug, yet
             // the entry keeps "the-demo". The revert counts as a new draft revision, so `rev`
             // goes up from 2 to 3 and does not fall back to 1.
             x.draft = *b.published;
             x.rev = b.rev + 1;
             x.updated_at = now;
             x.updated_by = "rita";
         }},
        {"revert, copy equal to the draft", [&] { return store->revert("demo", "sam"); },
         [](const AppEntry&, AppEntry&, std::int64_t) {}},
        {"publish, copy differs",
         [&] {
             // After the reverts the draft equals the published copy, so `v2` has to be written
             // again for this publish to find a difference. EXPECT is needed because the lambda
             // returns a value.
             EXPECT_TRUE(store->write_app(v2, std::nullopt, "bob", {}));
             return entry_of(store->publish("demo", "pat", {}));
         },
         [&](const AppEntry& b, AppEntry& x, std::int64_t now) {
             // The write above ran at the same instant.
             x.draft = v2;
             x.rev = b.rev + 1;
             x.updated_at = now;
             x.updated_by = "bob";
             x.published = v2;
             x.published_rev = b.published_rev + 1;
             x.published_at = now;
             x.published_by = "pat";
         }},
        {"unpublish", [&] { return store->unpublish("demo"); },
         [](const AppEntry&, AppEntry& x, std::int64_t) {
             // `published_rev` is not reset: it stays at 2, so a later publish would not reuse a
             // number already given out.
             x.published.reset();
             x.published_at.reset();
             x.published_by.reset();
         }},
        {"unpublish, not published", [&] { return store->unpublish("demo"); },
         [](const AppEntry&, AppEntry&, std::int64_t) {}},
    };
    for (const auto& step : steps) {
        const AppEntry before = *store->get("demo");
        // The clock moves before the operation runs, so its time differs from the times already in
        // the entry. The first step runs at 2000, and a step that should leave `updated_at` alone
        // would show it if it did not.
        const std::int64_t now = clock.tick();
        auto after = step.run();
        ASSERT_TRUE(after) << step.name << ": " << after.error().message();
        AppEntry expected = before;
        step.change(before, expected, now);
        EXPECT_EQ(app_entry_value(*after), app_entry_value(expected)) << step.name;
        // The returned entry and the stored one are checked separately, since an operation could
        // answer correctly and still save something else.
        EXPECT_EQ(app_entry_value(*store->get("demo")), app_entry_value(expected)) << step.name;
    }

    ASSERT_TRUE(store->remove("demo"));
    EXPECT_FALSE(store->get("demo"));
    EXPECT_EQ(store->remove("demo").error().message(), "no app 'demo'");
}

// nlohmann's own comparison treats 1 and 1.0 as equal. The store has to tell them apart, or a
// draft that changes only the number's type would be dropped as no change.
TEST(AppsFileStates, IntegerAndFloatDefinitionsDiffer) {
    auto store = AppsFile::memory();
    const auto with_minimum = [](const json& minimum) {
        return valid_app(
            "demo", "T",
            {{"collections",
              {{"items",
                {{"schema",
                  {{"type", "object"}, {"properties", {{"n", {{"type", "number"}, {"minimum", minimum}}}}}}}}}}}});
    };
    auto first = store->write_app(with_minimum(1), std::nullopt, "a", {});
    ASSERT_TRUE(first) << first.error().message() << " " << json(first.error().report.errors.size()).dump();
    auto same = store->write_app(with_minimum(1), std::nullopt, "a", {});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->entry.rev, 1u);
    auto floated = store->write_app(with_minimum(1.0), std::nullopt, "a", {});
    ASSERT_TRUE(floated);
    EXPECT_EQ(floated->entry.rev, 2u);
}

TEST(AppsFileRefusals, InvalidStaleAndMissingChangeNothing) {
    DataDir dir;
    auto store = load_from(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_app(valid_app("demo"), std::nullopt, "ann", {}));
    // The bytes are kept to prove that the refusals below do not write at all, not even the same
    // content with another time.
    const std::string file = read_text(dir / "apps.json");

    auto invalid = store->write_app(broken_app("demo"), std::nullopt, "ann", {});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, Kind::Invalid);
    EXPECT_EQ(invalid.error().message(),
              fmt::format("the app definition is invalid ({} error(s))", invalid.error().report.errors.size()));

    // The definition is valid, so the revision alone causes the refusal: 7 is expected, the entry
    // is at 1, and the message gives the current number.
    auto stale = store->write_app(valid_app("demo", "New"), 7, "ann", {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, Kind::Stale);
    EXPECT_EQ(stale.error().message(), "the draft changed meanwhile (now revision 1); reload it");

    // The three calls run while the list is built, before the first check. Their results share a
    // type because `entry_of` drops the report from the publish.
    for (auto outcome :
         {entry_of(store->publish("ghost", "a", {})), store->unpublish("ghost"), store->revert("ghost", "a")}) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), "no app 'ghost'");
    }
    EXPECT_EQ(read_text(dir / "apps.json"), file);
    EXPECT_EQ(store->get("demo")->rev, 1u);

    // A revision given for a new id plays no part.
    auto fresh = store->write_app(valid_app("other"), 42, "ann", {});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->entry.rev, 1u);
}

TEST(AppsFileRefusals, PublishingABrokenDraftLeavesTheEntry) {
    auto store = AppsFile::memory();
    ASSERT_TRUE(store->write_app(valid_app("demo"), std::nullopt, "ann", {}));
    // A draft stored before the checks grew stricter: put in directly.
    auto doc = *store->snapshot();
    // `doc` is a copy, as the snapshot itself is const and shared with readers. `save` stores the
    // document without validating the drafts in it, which is how a broken one gets past
    // `write_app`.
    doc.apps["demo"].draft = broken_app("demo");
    {
        // The block gives the lock back before `publish`, which takes the same mutex. A
        // `std::mutex` cannot be locked twice by one thread, so holding on to it would hang the
        // test.
        auto writer = store->lock_writer();
        ASSERT_TRUE(store->save(writer, doc));
    }
    auto published = store->publish("demo", "pat", {});
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().kind, Kind::Invalid);
    EXPECT_FALSE(store->get("demo")->published);
}

TEST(AppsFileRefusals, RevertWithoutAPublishedCopyHasOneFindingAtTheEmptyPath) {
    auto store = AppsFile::memory();
    ASSERT_TRUE(store->write_app(valid_app("demo"), std::nullopt, "ann", {}));
    auto reverted = store->revert("demo", "rita");
    ASSERT_FALSE(reverted);
    EXPECT_EQ(reverted.error().kind, Kind::Invalid);
    EXPECT_EQ(reverted.error().message(), "the app definition is invalid (1 error(s))");
    // No validator ran here: the store builds this report itself, with an empty path because the
    // finding concerns the app and no member of its definition.
    EXPECT_EQ(reverted.error().report.errors,
              (std::vector<Finding>{{"", "the app has no published definition to revert to"}}));
    EXPECT_TRUE(reverted.error().report.warnings.empty());
    EXPECT_EQ(store->get("demo")->rev, 1u);
}

TEST(AppsFileSlugs, AnotherAppsIdOrSlugIsTakenItsOwnIdIsNot) {
    auto store = AppsFile::memory();
    ASSERT_TRUE(store->write_app(valid_app("alpha", "A", {{"slug", "first"}}), std::nullopt, "a", {}));
    struct Case {
        json definition;
        bool taken;
    };
    // The order matters: the first two cases need "alpha" to still hold the slug "first", and the
    // third then changes that slug to "alpha". The refused cases store nothing, so "beta" never
    // takes a slug from the cases after it.
    const std::vector<Case> cases = {
        {valid_app("beta", "B", {{"slug", "first"}}), true},    // another app's slug
        {valid_app("beta", "B", {{"slug", "alpha"}}), true},    // another app's id
        {valid_app("alpha", "A", {{"slug", "alpha"}}), false},  // its own id
        {valid_app("gamma", "G"), false},                       // none: the id
    };
    for (const auto& c : cases) {
        auto written = store->write_app(c.definition, std::nullopt, "a", {});
        if (c.taken) {
            ASSERT_FALSE(written) << c.definition.dump();
            EXPECT_EQ(written.error().kind, Kind::SlugTaken);
            EXPECT_EQ(written.error().message(),
                      fmt::format("the slug '{}' is used by another app", c.definition["slug"].get<std::string>()));
        } else {
            ASSERT_TRUE(written) << c.definition.dump() << ": " << written.error().message();
            // Holds for both accepted cases: one sets the slug to its id, the other gives none and
            // falls back to the id.
            EXPECT_EQ(written->entry.slug, written->entry.id);
        }
    }
    // A slug equal to the key of an entry stored under another id.
    std::map<std::string, AppEntry> odd;
    // Key, id and slug all differ, so the two checks show which of them decides. "x" is refused
    // for "w" because it is the key of another entry, and allowed for "x" because an entry is
    // recognised as the app's own by its key, not by its `id` field.
    odd["x"] = AppEntry{.id = "y", .slug = "z"};
    EXPECT_FALSE(AppsFile::check_slug(odd, "w", "x"));
    EXPECT_TRUE(AppsFile::check_slug(odd, "x", "x"));
}

TEST(AppsFileSave, AFailedSaveKeepsTheSnapshotAndLeavesNoTemporaryFile) {
    DataDir dir;
    // The store gets a directory below the scratch one, so it can be deleted in the middle of the
    // test while the scratch directory itself stays.
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    auto store = AppsFile::load(data);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->write_app(valid_app("demo"), std::nullopt, "ann", {}));
    // The data directory is gone: no file can be written beside apps.json.
    std::filesystem::remove_all(data);
    // The definition passes validation, so the failure comes from the save. The title read back
    // below is still "Demo", since the snapshot is exchanged only once the file is in place.
    auto failed = (*store)->write_app(valid_app("demo", "Changed"), std::nullopt, "ann", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::Persist);
    EXPECT_TRUE(failed.error().message().starts_with("could not persist apps: ")) << failed.error().message();
    EXPECT_EQ((*store)->get("demo")->draft["title"], "Demo");
    // The writer lock was given back.
    EXPECT_FALSE((*store)->remove("demo"));
}

TEST(AppsFileLookup, OnlyTheIdenticalKeyMatches) {
    auto store = AppsFile::memory();
    // The ids are prefixes of one another, so a lookup by prefix or by nearest key would return a
    // wrong app instead of none.
    for (const char* id : {"ab", "abc", "a"}) ASSERT_TRUE(store->write_app(valid_app(id), std::nullopt, "x", {}));
    EXPECT_EQ(installed_app_lookup(*store, "ab")->id, "ab");
    EXPECT_FALSE(installed_app_lookup(*store, "AB"));
    EXPECT_FALSE(installed_app_lookup(*store, "ab "));
    EXPECT_FALSE(installed_app_lookup(*store, "abcd"));
    // A copy: the snapshot does not change under the caller.
    auto copy = installed_app_lookup(*store, "a");
    copy->draft["title"] = "mine";
    EXPECT_EQ(store->get("a")->draft["title"], "Demo");
    EXPECT_EQ(store->find_by_slug("abc")->id, "abc");
    EXPECT_FALSE(store->find_by_slug("zz"));
}

TEST(AppsFileDelete, KeepsTheSeededList) {
    auto store = AppsFile::memory();
    ASSERT_TRUE(store->write_app(valid_app("team-hub"), std::nullopt, "x", {}));
    {
        auto writer = store->lock_writer();
        // The document is copied only after the lock is taken. A copy made before it could miss a
        // change saved in between, and the save would then undo that change.
        auto doc = *store->snapshot();
        add_seeded(doc, "team-hub");
        ASSERT_TRUE(store->save(writer, std::move(doc)));
    }
    ASSERT_TRUE(store->remove("team-hub"));
    EXPECT_EQ(store->snapshot()->seeded, std::vector<std::string>{"team-hub"});
}

TEST(AppsFileDelete, AnExpectedRevisionRemovesOnlyThatRevision) {
    struct Case {
        std::string label;
        std::string id;
        std::optional<std::uint64_t> expected_rev;
        std::string refusal;  // empty: removed
        std::optional<Kind> kind;
    };
    // The entry is at revision 2 in each case, so only the id and the expected revision vary. For
    // the missing app NotFound is the answer, whatever revision is given.
    const std::vector<Case> cases = {
        {"revision equal", "demo", 2, "", std::nullopt},
        {"revision differs", "demo", 1, "the draft changed meanwhile (now revision 2); reload it", Kind::Stale},
        {"no such app", "ghost", 2, "no app 'ghost'", Kind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own directory and store, since the first one removes the app the next
        // one needs.
        DataDir dir;
        auto store = load_from(dir);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->write_app(valid_app("demo"), std::nullopt, "ann", {}));
        ASSERT_TRUE(store->write_app(valid_app("demo", "Edited"), std::nullopt, "bob", {}));
        ASSERT_EQ(store->get("demo")->rev, 2u);
        const std::string file = read_text(dir / "apps.json");

        const auto removed = store->remove(c.id, c.expected_rev);
        if (c.refusal.empty()) {
            EXPECT_TRUE(removed) << removed.error().message();
            EXPECT_FALSE(store->get("demo"));
            EXPECT_FALSE(json::parse(read_text(dir / "apps.json"))["apps"].contains("demo"));
            continue;
        }
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, *c.kind);
        EXPECT_EQ(removed.error().message(), c.refusal);
        EXPECT_EQ(store->get("demo")->draft["title"], "Edited");
        // A refused removal leaves the file byte for byte as it was, which checking the snapshot
        // alone would not show.
        EXPECT_EQ(read_text(dir / "apps.json"), file);
    }
}

// Writers queue on the writer lock: none of them loses another's change,
// and the file holds the last complete document.
TEST(AppsFileConcurrency, ConcurrentWritersLoseNoApp) {
    DataDir dir;
    auto store = load_from(dir);
    ASSERT_TRUE(store);
    // 8 threads with 4 apps each make 32 distinct ids, app-0-0 to app-7-3. No write can fail over
    // a slug or a revision, so a lower count means one writer saved over another's document.
    constexpr int kThreads = 8;
    constexpr int kEach = 4;
    std::vector<std::thread> threads;
    // Failures are counted and checked after the join, because an ASSERT inside a thread would
    // only leave that thread's function.
    std::atomic<int> failed = 0;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (!store->write_app(valid_app(fmt::format("app-{}-{}", t, i)), std::nullopt, "w", {})) ++failed;
                // Readers never wait for the writers' disk work.
                (void)store->snapshot()->apps.size();
            }
        });
    // The threads hold references to `store` and `failed`, so they must all have ended before the
    // results are read and before these locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(store->snapshot()->apps.size(), std::size_t{kThreads * kEach});
    // The reload checks the file apart from the memory: the last save must hold the apps of all
    // the writers, not just those of its own thread.
    auto reloaded = load_from(dir);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->snapshot()->apps.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kelm::apps
