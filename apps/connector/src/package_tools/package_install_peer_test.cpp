// Install, upgrade and uninstall over the real event catalogue, app store,
// OpenAPI registry and package index of a temporary data directory, with
// package files the package command made and keys openssl made.
#include "package_tools/package_install.hpp"

#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/deploy/deploy_test_support.hpp"
#include "package_tools/package_answers.hpp"
#include "package_tools/package_content_check.hpp"
#include "package_tools/package_inspect.hpp"
#include "package_tools/package_tools_test_support.hpp"
#include "packages/installed_packages.hpp"
#include "packages/installed_subflows.hpp"

namespace kelm::package_tools {
namespace {

namespace fs = std::filesystem;
using testing::PackageBench;

// Other expected values are built from this name: the bundle file com.acme.pack.json, the spec
// com.acme.pack.orders and the call pkg:com.acme.pack/enrich in kCaller. They must change
// together.
constexpr const char* kName = "com.acme.pack";
// Also the name of the file the catalogue writes under `events`, with .json added.
constexpr const char* kEvent = "acme.order.placed";

// A sub-flow, an event type, an app that reads the event type, an OpenAPI
// document and an example.
nlohmann::json full(const std::string& version = "1.0.0", const std::string& app_title = "Board") {
    auto doc = testing::package_doc(kName, version);
    doc["subflows"].push_back(testing::passing_subflow("enrich"));
    doc["events"].push_back(testing::event_type(kEvent));
    // The collection takes its schema from the type in the same package. That forces an order on
    // the install: the type must be in the live catalogue before the app is saved, since the store
    // validates the app against it.
    doc["apps"].push_back(
        testing::app_def("board", app_title, {{"collections", {{"orders", {{"schema_from_event", kEvent}}}}}}));
    // Keyed by the id inside the package. The registry knows the document by package name and id
    // together, com.acme.pack.orders.
    doc["openapi"]["orders"] = testing::openapi_doc("Orders");
    doc["examples"].push_back(testing::example_doc("acme-demo"));
    return doc;
}

// Offers the set() that package_audit_details calls and gathers the values in one JSON object, so
// that a test can compare the whole set and notice an extra key.
struct AuditDetails {
    nlohmann::json details = nlohmann::json::object();
    void set(const std::string& key, nlohmann::json value) { details[key] = std::move(value); }
};

// Can be streamed into an assertion whatever the outcome: a success gives an empty string instead
// of reading an error that is not there.
std::string error_of(const PackageResult<InstallOutcome>& got) {
    return got ? std::string() : got.error().text();
}

// GoogleTest builds a new fixture for each test, so no bench is shared between them. The helpers
// make the envelope and the context anew on each call, which lets a test change bench.settings or
// bench.targets between two calls.
class PackageInstall : public ::testing::Test {
protected:
    // `deployed` is the flow the context reports as live. Null stands for no deployed flow, and
    // then nothing is held in use and no redeploy is asked for.
    PackageResult<InstallOutcome> install(const nlohmann::json& doc, const std::string& signer = "official",
                                          std::shared_ptr<const pipeline::model::FlowDoc> deployed = nullptr) {
        return install_package_task(bench.file(doc, signer), bench.context(std::move(deployed)), bench.targets,
                                    bench.builtin);
    }
    PackageResult<InstallOutcome> upgrade(const nlohmann::json& doc, const std::string& signer = "official",
                                          std::shared_ptr<const pipeline::model::FlowDoc> deployed = nullptr) {
        return upgrade_package_task(bench.file(doc, signer), bench.context(std::move(deployed)), bench.targets,
                                    bench.builtin);
    }
    // Runs the content check alone: no version or signer rule and no apply. An empty result means
    // the contents pass.
    std::optional<packages::PackageError> check(const nlohmann::json& doc,
                                                const packages::InstalledPackage* installed = nullptr,
                                                const pipeline::model::FlowDoc* deployed = nullptr) {
        auto payload = packages::Payload::from_envelope(bench.file(doc));
        EXPECT_TRUE(payload.has_value());
        return check_package_bundle(*payload, installed, deployed, bench.targets);
    }
    // Saves the current draft under another title as user bob. The save gives the app a new
    // revision, and that revision, not the title, is what an upgrade or uninstall compares with
    // its record. With expected_rev the save succeeds only while the app is still at that
    // revision.
    void user_edits(const std::string& id, const std::string& title,
                    std::optional<std::uint64_t> expected_rev = std::nullopt) {
        auto entry = bench.targets.live.app_store->get(id).value();
        entry.draft["title"] = title;
        apps::AppValidationEnv env;
        // The app's collection reads a type from the catalogue, so the save needs it to validate
        // the draft.
        env.catalogue = bench.targets.live.event_catalogue;
        ASSERT_TRUE(bench.targets.live.app_store->write_app(entry.draft, expected_rev, "bob", env));
    }

    PackageBench bench;
};

TEST_F(PackageInstall, InstallAddsEveryItemAndRecordsIt) {
    const auto got = install(full());
    ASSERT_TRUE(got) << error_of(got);
    // An install has no earlier version. Only an upgrade fills this in.
    EXPECT_FALSE(got->previous);
    EXPECT_FALSE(got->redeploy);
    EXPECT_TRUE(got->kept_apps.empty());
    const auto& record = got->record;
    EXPECT_EQ(record.trust, "official");
    EXPECT_EQ(record.key_id, "kelmco-1");
    EXPECT_EQ(record.source, "upload");
    EXPECT_EQ(record.installed_by, "ana");
    EXPECT_EQ(record.owned.events, std::vector<std::string>{kEvent});
    EXPECT_EQ(record.owned.openapi, std::vector<std::string>{"com.acme.pack.orders"});
    ASSERT_EQ(record.owned.apps.size(), 1u);
    EXPECT_EQ(record.owned.apps[0].id, "board");
    // The recorded revision must be the one the store gave the app. If they differed from the
    // start, the next upgrade would take the app for edited and keep it.
    EXPECT_EQ(record.owned.apps[0].rev, bench.targets.live.app_store->get("board")->rev);
    EXPECT_EQ(bench.targets.live.app_store->get("board")->updated_by, "ana");
    EXPECT_TRUE(bench.targets.live.event_catalogue->get(kEvent));
    EXPECT_TRUE(bench.targets.live.openapi_registry->contains("com.acme.pack.orders"));
    EXPECT_TRUE(fs::exists(bench.data_dir() / "packages" / "com.acme.pack.json"));
    EXPECT_TRUE(fs::exists(bench.data_dir() / "events" / (std::string(kEvent) + ".json")));

    // All of it is still there after a restart.
    bench.reopen();
    // Reads the index and the bundle back from disk instead of using the one in memory, so the
    // entry found here is what a new process would see.
    packages::PackageMap loaded =
        *packages::read_installed_packages(bench.data_dir(), bench.settings, packages::program_version(), bench.builtin)
             ->snapshot();
    ASSERT_TRUE(loaded.contains(kName));
    // An entry that cannot be used carries its reason here. The message reads the reason only when
    // the assertion fails, which is when there is one.
    EXPECT_FALSE(loaded.at(kName)->inactive) << *loaded.at(kName)->inactive;
    EXPECT_TRUE(bench.targets.live.event_catalogue->get(kEvent));
    EXPECT_TRUE(bench.targets.live.app_store->get("board"));

    AuditDetails audit;
    package_audit_details(audit, *got);
    // Compared as a whole object, so a first install must not report `upgraded_from` either.
    EXPECT_EQ(audit.details, (nlohmann::json{{"package", kName},
                                             {"version", "1.0.0"},
                                             {"trust", "official"},
                                             {"key_id", "kelmco-1"},
                                             {"source", "upload"},
                                             {"sha256", record.sha256}}));
}

TEST_F(PackageInstall, RefusalsBeforeAnyChange) {
    ASSERT_TRUE(install(full()));
    // 1.1.0 is newer than the installed 1.0.0 and still refused: install does not turn into an
    // upgrade by itself.
    const auto again = install(full("1.1.0"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "already installed (version 1.0.0): upgrade it instead");
    // An equal version is refused like an older one. The comparison of 1.0.0 with 1.0.0 gives 0,
    // and the upgrade needs a result above 0.
    for (const std::string version : {"1.0.0", "0.9.0"}) {
        const auto got = upgrade(full(version));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), fmt::format("version {} is not newer than the installed 1.0.0", version));
    }
    // Shares the sub-flow id `enrich` with the installed package but has another name. The upgrade
    // looks up the name alone and finds nothing.
    auto other = testing::package_doc("com.acme.other", "1.0.0");
    other["subflows"].push_back(testing::passing_subflow("enrich"));
    const auto missing = upgrade(other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "package 'com.acme.other' is not installed");
}

TEST_F(PackageInstall, ContentConflictsAndErrors) {
    // guest.updated comes with the catalogue as a default type. A package may not ship a type
    // under a name that is taken, even by a default.
    auto default_name = testing::package_doc("com.acme.dup", "1.0.0");
    default_name["events"].push_back(testing::event_type("guest.updated"));

    // The type is not in the catalogue yet when the check runs, so the check has to count the
    // package's own types as present for this app to pass.
    auto own_type = testing::package_doc("com.acme.own", "1.0.0");
    own_type["events"].push_back(testing::event_type("acme.own.type"));
    own_type["apps"].push_back(
        testing::app_def("own-app", "Own", {{"collections", {{"c", {{"schema_from_event", "acme.own.type"}}}}}}));

    auto unknown_type = testing::package_doc("com.acme.unknown", "1.0.0");
    unknown_type["apps"].push_back(
        testing::app_def("lost-app", "Lost", {{"collections", {{"c", {{"schema_from_event", "acme.nowhere"}}}}}}));

    // The store holds an app of its own and a spec is loaded.
    apps::AppValidationEnv env;
    // This one app causes three of the conflicts below: its id `mine` is taken, its slug `taken`
    // is taken, and its id may not serve as another app's slug.
    ASSERT_TRUE(bench.targets.live.app_store->write_app(testing::app_def("mine", "Mine", {{"slug", "taken"}}),
                                                        std::nullopt, "bob", env));
    // Loaded under the name that package com.acme.specs would give its document `orders`, so the
    // two names meet although no package is installed.
    ASSERT_TRUE(
        bench.targets.live.openapi_registry->register_spec("com.acme.specs.orders", testing::openapi_doc("Loaded")));
    auto taken = testing::package_doc("com.acme.taken", "1.0.0");
    // Two separate conflicts in one package. Both are expected in the answer, in the order of the
    // apps.
    taken["apps"].push_back(testing::app_def("mine"));
    taken["apps"].push_back(testing::app_def("other", "Other", {{"slug", "taken"}}));
    auto spec = testing::package_doc("com.acme.specs", "1.0.0");
    spec["openapi"]["orders"] = testing::openapi_doc("Orders");
    // The store's own slug rule, caught before the apply: a slug two apps of
    // the package share, and one that is the id of an app the store holds.
    auto shared_slug = testing::package_doc("com.acme.shared", "1.0.0");
    // Neither app is in the store, so the clash can only be found by comparing the package's apps
    // with each other. The later one, `panel`, is the one reported.
    shared_slug["apps"].push_back(testing::app_def("desk", "Desk", {{"slug", "shared"}}));
    shared_slug["apps"].push_back(testing::app_def("panel", "Panel", {{"slug", "shared"}}));
    auto slug_is_an_id = testing::package_doc("com.acme.slugid", "1.0.0");
    slug_is_an_id["apps"].push_back(testing::app_def("desk", "Desk", {{"slug", "mine"}}));

    struct Case {
        std::string label;
        nlohmann::json doc;
        std::string code;  // empty: passes
        // Left empty in the `invalid` row, where only the code is compared.
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"a default type's name",
         default_name,
         "conflict",
         {"event type 'guest.updated' already exists in the catalogue"}},
        {"an app reading the package's own type", own_type, "", {}},
        {"an app reading a type nobody has", unknown_type, "invalid", {}},
        {"an app id and a slug taken",
         taken,
         "conflict",
         {"an app 'mine' already exists", "the slug 'taken' of app 'other' is used by another app"}},
        {"two of its apps with one slug",
         shared_slug,
         "conflict",
         {"the slug 'shared' of app 'panel' is used by another app"}},
        {"a slug that is another app's id",
         slug_is_an_id,
         "conflict",
         {"the slug 'mine' of app 'desk' is used by another app"}},
        {"a spec name that is loaded",
         spec,
         "conflict",
         {"an OpenAPI spec named 'com.acme.specs.orders' is already loaded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Nothing is installed in this loop, so the rows do not influence each other and share one
        // store and one registry.
        const auto got = check(c.doc);
        if (c.code.empty()) {
            EXPECT_FALSE(got) << got->text();
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->code(), c.code) << got->text();
        if (!c.items.empty()) EXPECT_EQ(got->items(), c.items);
    }
    // No registry: a loaded name is nobody's concern here.
    bench.targets.live.openapi_registry = nullptr;
    // The same package that was refused above passes now: without a registry there are no loaded
    // names to clash with.
    EXPECT_FALSE(check(spec));
}

TEST_F(PackageInstall, InvalidWinsAndAnUnreadableTypeEndsTheCheck) {
    ASSERT_TRUE(install(full()));
    // Has two problems at once: an example id that the installed package already provides and an
    // app whose page is incomplete.
    auto clash = testing::package_doc("com.acme.clash", "1.0.0");
    clash["examples"].push_back(testing::example_doc("acme-demo"));
    clash["apps"].push_back(testing::app_def("bad", "Bad", {{"pages", {{{"id", "home"}}}}}));
    const auto invalid = check(clash);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->code(), "invalid");
    // Only the invalid app is listed. The example conflict is held back until the contents are
    // valid.
    ASSERT_EQ(invalid->items().size(), 1u);
    EXPECT_TRUE(invalid->items()[0].starts_with("app 'bad': pages[0]")) << invalid->items()[0];

    // With the broken app gone, the conflict that was there from the start becomes the answer.
    clash["apps"] = nlohmann::json::array();
    const auto conflict = check(clash);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->items(), std::vector<std::string>{"example 'acme-demo' is already provided by com.acme.pack"});

    // An inactive package provides nothing.
    auto inactive = std::make_shared<packages::InstalledPackage>(*bench.targets.index->get(kName));
    // The installed example is still in the entry's payload. It is the reason set here that takes
    // the entry out of the comparison.
    inactive->inactive = "bundle file changed on disk since install";
    bench.targets.index->replace_entries({{kName, inactive}});
    EXPECT_FALSE(check(clash));

    auto payload = packages::Payload::from_envelope(bench.file(clash)).value();
    // Added after the envelope was parsed, straight into the payload. The name is a number where
    // the type needs a string, so the value cannot be read as an event type.
    payload.contents.events.push_back(nlohmann::json{{"name", 5}});
    // By itself this would be a conflict with the default type. It must not add a second item to
    // the answer.
    payload.contents.events.push_back(testing::event_type("guest.updated"));
    const auto unreadable = check_package_bundle(payload, nullptr, nullptr, bench.targets);
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->code(), "invalid");
    ASSERT_EQ(unreadable->items().size(), 1u);
    EXPECT_TRUE(unreadable->items()[0].starts_with("event type: ")) << unreadable->items()[0];
}

TEST_F(PackageInstall, UpgradeKeepsItsOwnNamesAndDropsWhatItLeft) {
    ASSERT_TRUE(install(full()));
    // Every name in 1.1.0 is already in the catalogue, the registry or the store. They are no
    // conflict because the installed record owns them.
    const auto same_names = upgrade(full("1.1.0", "Board 1.1"));
    ASSERT_TRUE(same_names) << error_of(same_names);
    EXPECT_EQ(same_names->previous, "1.0.0");
    EXPECT_EQ(bench.targets.live.app_store->get("board")->draft["title"], "Board 1.1");

    // Keeps the sub-flow and leaves out the event type, the document and the app, so all three
    // must be removed once the upgrade is recorded.
    auto slimmer = testing::package_doc(kName, "2.0.0");
    slimmer["subflows"].push_back(testing::passing_subflow("enrich"));
    const auto dropped = upgrade(slimmer);
    ASSERT_TRUE(dropped) << error_of(dropped);
    EXPECT_FALSE(bench.targets.live.event_catalogue->get(kEvent));
    EXPECT_FALSE(fs::exists(bench.data_dir() / "events" / (std::string(kEvent) + ".json")));
    EXPECT_FALSE(bench.targets.live.openapi_registry->contains("com.acme.pack.orders"));
    EXPECT_FALSE(bench.targets.live.app_store->get("board"));
    // The new record lists what 2.0.0 holds, not what the package ever held, so a later uninstall
    // has nothing left to look for here.
    EXPECT_TRUE(dropped->record.owned.events.empty());
    EXPECT_TRUE(dropped->record.owned.apps.empty());

    AuditDetails audit;
    package_audit_details(audit, *dropped);
    // The previous version is the one replaced just now, 1.1.0, and not the 1.0.0 that was
    // installed first.
    EXPECT_EQ(audit.details["upgraded_from"], "1.1.0");
    const auto answer = install_answer(*dropped, *bench.targets.index);
    EXPECT_EQ(answer["previous"], "1.1.0");
    EXPECT_EQ(answer["package"]["version"], "2.0.0");
    EXPECT_EQ(answer["ok"], true);
}

TEST_F(PackageInstall, ASlugTakenSinceTheInstallRefusesTheUpgrade) {
    ASSERT_TRUE(install(full()));
    apps::AppValidationEnv env;
    // A user's app takes the slug after `board` was installed without it.
    ASSERT_TRUE(bench.targets.live.app_store->write_app(testing::app_def("mine", "Mine", {{"slug", "orders"}}),
                                                        std::nullopt, "bob", env));
    auto moved = full("1.1.0");
    // Version 1.1.0 moves `board` to that slug. Owning the app `board` exempts its id from the
    // conflict check, but not a slug that belongs to someone else.
    moved["apps"][0]["slug"] = "orders";
    const auto got = upgrade(moved);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().items(), std::vector<std::string>{"the slug 'orders' of app 'board' is used by another app"});
    // Refused by the content check, before the apply started, so the old version is still the
    // recorded one.
    EXPECT_EQ(bench.targets.index->get(kName)->record.manifest.version, "1.0.0");
}

TEST_F(PackageInstall, EditedAppsAreKeptUntilTheyAreUnchangedAgain) {
    ASSERT_TRUE(install(full()));
    // Moves the app to a revision other than the recorded one, which is how the upgrade learns of
    // the edit.
    user_edits("board", "Bob's board");
    const std::uint64_t edited_rev = bench.targets.live.app_store->get("board")->rev;

    const auto kept = upgrade(full("1.1.0", "Board 1.1"));
    ASSERT_TRUE(kept) << error_of(kept);
    EXPECT_EQ(kept->kept_apps, std::vector<std::string>{"board"});
    EXPECT_EQ(kept->warnings, std::vector<std::string>{"app 'board' was edited since it was installed: kept as it is"});
    EXPECT_EQ(bench.targets.live.app_store->get("board")->draft["title"], "Bob's board");
    ASSERT_EQ(kept->record.owned.apps.size(), 1u);
    // The record takes over the user's revision although the app was not written. The next upgrade
    // then finds record and store equal, and that is why 1.2.0 below replaces the app.
    EXPECT_EQ(kept->record.owned.apps[0].rev, edited_rev);

    // Nobody touched it since: the next upgrade writes over it.
    const auto overwritten = upgrade(full("1.2.0", "Board 1.2"));
    // The rule looks at changes since the last upgrade, not since the first install, so Bob's
    // title is now replaced.
    ASSERT_TRUE(overwritten) << error_of(overwritten);
    EXPECT_TRUE(overwritten->kept_apps.empty());
    EXPECT_EQ(bench.targets.live.app_store->get("board")->draft["title"], "Board 1.2");

    // Deleted by a user: made again.
    ASSERT_TRUE(bench.targets.live.app_store->remove("board"));
    // The app is owned but absent, so the write expects revision 0, meaning that no such app may
    // exist, and the store creates it.
    ASSERT_TRUE(upgrade(full("1.3.0")));
    EXPECT_TRUE(bench.targets.live.app_store->get("board"));

    // Edited, then dropped by the package: kept, and no longer owned.
    user_edits("board", "Mine now");
    // The app is missing from this version and edited in the store. The upgrade reports it as kept
    // but does not carry it into the new record.
    auto without_apps = testing::package_doc(kName, "2.0.0");
    without_apps["subflows"].push_back(testing::passing_subflow("enrich"));
    const auto released = upgrade(without_apps);
    ASSERT_TRUE(released) << error_of(released);
    EXPECT_EQ(released->kept_apps, std::vector<std::string>{"board"});
    EXPECT_EQ(released->warnings,
              std::vector<std::string>{"app 'board' is no longer part of the package but was edited: kept"});
    // No longer in the record, so later upgrades and an uninstall leave the app alone.
    EXPECT_TRUE(released->record.owned.apps.empty());
    EXPECT_TRUE(bench.targets.live.app_store->get("board"));
}

TEST_F(PackageInstall, AUserSaveLandingDuringTheUpgradeIsKept) {
    ASSERT_TRUE(install(full()));
    // Passed to the user's save as its expected revision. If the upgrade had already written the
    // app, that save would fail, so its success shows that it came first.
    const std::uint64_t owned_rev = bench.targets.live.app_store->get("board")->rev;
    // The store reads its clock after the package's revision check and
    // before it takes the writer lock: the user's save lands right there.
    auto armed = std::make_shared<bool>(true);
    // Disarms itself before it saves, because the user's save goes through the same store and
    // reads this clock again. Without the exchange the hook would call itself without end.
    const auto clock = [this, armed, owned_rev] {
        if (std::exchange(*armed, false)) user_edits("board", "Bob's board", owned_rev);
        return std::int64_t{1000};
    };
    // Loaded only after the install, from the same directory. Had it been in place earlier, the
    // install's own save would have set the hook off.
    bench.targets.live.app_store = apps::AppsFile::load(bench.data_dir(), clock).value();

    // The lookup still sees the owned revision, so the upgrade goes on to write. The store then
    // finds the user's revision, answers Stale, and the app is kept with the revision from that
    // error.
    const auto got = upgrade(full("1.1.0", "Board 1.1"));
    ASSERT_TRUE(got) << error_of(got);
    // Shows that the save really happened inside the upgrade. Otherwise the test could pass
    // without reaching the case it is for.
    EXPECT_FALSE(*armed);
    EXPECT_EQ(got->kept_apps, std::vector<std::string>{"board"});
    EXPECT_EQ(got->warnings, std::vector<std::string>{"app 'board' was edited since it was installed: kept as it is"});
    const auto board = bench.targets.live.app_store->get("board");
    EXPECT_EQ(board->draft["title"], "Bob's board");
    EXPECT_EQ(board->updated_by, "bob");
    ASSERT_EQ(got->record.owned.apps.size(), 1u);
    // Records the revision of the save that got in between, just as for an edit that was seen
    // before the write.
    EXPECT_EQ(got->record.owned.apps[0].rev, board->rev);
}

// An app a user creates after the checks passed is theirs: the install
// stops and undoes what it added instead of overwriting and owning it.
TEST_F(PackageInstall, AnAppCreatedAfterTheChecksIsNotTakenOver) {
    // The store reads its clock before it takes the writer lock for the
    // package's app: the user's new app lands right there.
    auto armed = std::make_shared<bool>(true);
    // Runs once, for the same reason as in the test above: the user's own write reads the clock
    // too.
    const auto clock = [this, armed] {
        if (std::exchange(*armed, false)) {
            apps::AppValidationEnv env;
            env.catalogue = bench.targets.live.event_catalogue;
            EXPECT_TRUE(bench.targets.live.app_store->write_app(testing::app_def("board", "Bob's board"),
                                                                std::nullopt, "bob", env));
        }
        return std::int64_t{1000};
    };
    // In place before the install, since the package's first app write is the one to be overtaken.
    bench.targets.live.app_store = apps::AppsFile::load(bench.data_dir(), clock).value();

    // The write expects revision 0, so the store reports Stale when it finds Bob's app. The
    // package does not own `board`, so the install stops here instead of keeping the app as an
    // edited one.
    const auto got = install(full());
    ASSERT_FALSE(got);
    EXPECT_FALSE(*armed);
    EXPECT_NE(got.error().text().find("an app 'board' already exists"), std::string::npos) << got.error().text();
    const auto board = bench.targets.live.app_store->get("board");
    ASSERT_TRUE(board);
    EXPECT_EQ(board->draft["title"], "Bob's board");
    EXPECT_EQ(board->updated_by, "bob");
    EXPECT_FALSE(bench.targets.index->get(kName));
    // The type was registered earlier in the same install and is taken back. Bob's app stays
    // because an app is listed for undoing only after its own write succeeded.
    EXPECT_FALSE(bench.targets.live.event_catalogue->get(kEvent));
}

TEST_F(PackageInstall, AnEventTypeSavedAfterTheChecksIsNotTakenOver) {
    const auto envelope = bench.file(full());
    // Takes the steps of install_package_task one by one, which gives the test a place between the
    // check and the apply.
    const auto inspected = inspect_bundle(envelope, bench.settings, packages::program_version(), bench.builtin);
    ASSERT_TRUE(inspected) << inspected.error().text();
    ASSERT_FALSE(check_package_bundle(inspected->payload, nullptr, nullptr, bench.targets));
    // A user saves the type between the checks and the apply.
    auto users = testing::event_type(kEvent);
    // The two definitions share a name, so the description is what tells the user's from the
    // package's afterwards.
    users["description"] = "Bob's own.";
    ASSERT_TRUE(
        bench.targets.live.event_catalogue->register_type(core::read_json_value<release::EventType>(users).value()));

    // The type is not owned, so the apply registers it on the condition that the name is free, and
    // the catalogue refuses.
    const auto got = apply_package_contents(*inspected, nullptr, bench.context(), bench.targets);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("event type 'acme.order.placed': already exists in the catalogue"),
              std::string::npos)
        << got.error().text();
    const auto kept = bench.targets.live.event_catalogue->get(kEvent);
    ASSERT_TRUE(kept);
    // The undo must not remove this type. Its name goes on the list of additions only after a
    // successful registration, and this one failed.
    EXPECT_EQ(kept->event_type.description, "Bob's own.");
    EXPECT_FALSE(bench.targets.index->get(kName));
    EXPECT_FALSE(bench.targets.live.app_store->get("board"));
}

TEST_F(PackageInstall, UnsignedInstallAnswersAndAudits) {
    bench.settings.allow_unsigned = true;
    const auto got = install(full(), "");
    ASSERT_TRUE(got) << error_of(got);
    // This is the warning of the inspection, which the apply carries over into its outcome.
    ASSERT_EQ(got->warnings.size(), 1u);
    AuditDetails audit;
    package_audit_details(audit, *got);
    EXPECT_EQ(audit.details["trust"], "unsigned");
    // The key is present with a null value, while `upgraded_from` below is left out altogether.
    EXPECT_TRUE(audit.details["key_id"].is_null());
    EXPECT_FALSE(audit.details.contains("upgraded_from"));
    auto answer = install_answer(*got, *bench.targets.index);
    EXPECT_TRUE(answer["previous"].is_null());
    EXPECT_EQ(answer["warnings"], got->warnings);
    // An empty JSON array, not null, so that a reader can loop over it without a special case.
    EXPECT_EQ(answer["kept_apps"], nlohmann::json::array());
    EXPECT_EQ(answer["redeploy"], false);
    EXPECT_EQ(answer["package"]["name"], kName);

    // Any signer may replace an unsigned package.
    ASSERT_TRUE(upgrade(full("1.1.0"), "stranger"));
    // Gone by the time the answer is built.
    bench.targets.index->replace_entries({});
    // The answer looks the package up in the index when it is built. The earlier outcome is still
    // a success, so only the `package` part becomes null.
    answer = install_answer(*got, *bench.targets.index);
    EXPECT_TRUE(answer["package"].is_null());
    EXPECT_EQ(answer["ok"], true);
}

TEST_F(PackageInstall, AFailedIndexSaveUndoesEveryAddition) {
    // `packages` is a file: the bundle cannot be written under it.
    testing::spill(bench.data_dir() / "packages", "in the way");
    // The bundle is saved after the types, the documents and the apps, so all of them are live
    // when this fails and have to be taken back.
    const auto got = install(full());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "io");
    EXPECT_NE(got.error().text().find("packages"), std::string::npos) << got.error().text();
    // The new map is published only after a successful save, so no reader can have seen the
    // package.
    EXPECT_FALSE(bench.targets.index->get(kName));
    EXPECT_FALSE(fs::exists(bench.data_dir() / "packages.json"));
    EXPECT_FALSE(bench.targets.live.event_catalogue->get(kEvent));
    EXPECT_FALSE(bench.targets.live.openapi_registry->contains("com.acme.pack.orders"));
    EXPECT_FALSE(bench.targets.live.app_store->get("board"));
}

TEST_F(PackageInstall, AnAppStoreRefusingASaveUndoesTheEarlierAdditions) {
    ASSERT_TRUE(install(full()));
    const std::string index_before = testing::slurp(bench.data_dir() / "packages.json");
    // Adds one type and one document to what 1.0.0 had. These are additions, to be removed on
    // failure, while the names from 1.0.0 are replacements, to be put back.
    auto more = full("1.1.0");
    more["events"].push_back(testing::event_type("acme.order.shipped"));
    more["openapi"]["returns"] = testing::openapi_doc("Returns");
    // apps.json cannot be replaced once it is a directory.
    fs::remove(bench.data_dir() / "apps.json");
    // Only the file is blocked. The store still holds its apps in memory, so the upgrade finds
    // `board` unedited and tries to write it.
    fs::create_directories(bench.data_dir() / "apps.json");
    const auto got = upgrade(more);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "io");
    // Apps are applied after types and documents, so when this error comes up `acme.order.shipped`
    // and the `returns` document are already live.
    EXPECT_TRUE(got.error().text().starts_with("app 'board': could not persist apps: ")) << got.error().text();
    EXPECT_FALSE(bench.targets.live.event_catalogue->get("acme.order.shipped"));
    EXPECT_FALSE(bench.targets.live.openapi_registry->contains("com.acme.pack.returns"));
    // What the installed version owned stays.
    EXPECT_TRUE(bench.targets.live.event_catalogue->get(kEvent));
    // This document had been replaced by then. The undo registers it again from the payload of the
    // installed version.
    EXPECT_TRUE(bench.targets.live.openapi_registry->contains("com.acme.pack.orders"));
    EXPECT_EQ(bench.targets.index->get(kName)->record.manifest.version, "1.0.0");
    EXPECT_EQ(testing::slurp(bench.data_dir() / "packages.json"), index_before);
}

// Returns a pointer into `owned`, which stays valid only as long as that object does, or null when
// the id is not there.
const packages::OwnedApp* owned_app_of(const packages::Owned& owned, std::string_view id) {
    for (const auto& app : owned.apps)
        if (app.id == id) return &app;
    return nullptr;
}

// An upgrade that fails after it has started to change things leaves the
// installed version as it was: the definitions it replaced come back, what
// it would drop stays, and the index still vouches for the stored bundle.
TEST_F(PackageInstall, AFailedUpgradeLeavesTheInstalledVersionWhole) {
    // The operation id is what the registry can be asked for, so it shows which version of the
    // document is loaded.
    const auto spec_with = [](const std::string& op) {
        auto spec = testing::openapi_doc("Orders");
        spec["paths"]["/orders"]["post"]["operationId"] = op;
        return spec;
    };
    // Builds both versions of the package. `text` goes into the type's description, the operation
    // id and the app's title, so "one" or "two" found later tells which version an item came from.
    // `full_set` adds the items that only 1.0.0 has.
    const auto version = [&](const std::string& number, const std::string& text, bool full_set) {
        auto doc = testing::package_doc(kName, number);
        doc["subflows"].push_back(testing::passing_subflow("enrich"));
        auto kept = testing::event_type("acme.kept");
        kept["description"] = text;
        doc["events"].push_back(kept);
        doc["openapi"]["orders"] = spec_with("create_" + text);
        if (full_set) {
            doc["events"].push_back(testing::event_type("acme.dropped"));
            doc["openapi"]["old"] = spec_with("old_op");
            // Comes before `board` and is missing from 1.1.0, so it shows whether a failed upgrade
            // removes anything it meant to drop.
            doc["apps"].push_back(testing::app_def("gone", "Gone"));
        }
        doc["apps"].push_back(testing::app_def("board", "Board " + text));
        return doc;
    };
    const struct {
        const char* name;
        // Makes one file of the data directory impossible to write. The app store fails in the
        // middle of the apply, the index at its end, when every item has been replaced but nothing
        // has been dropped.
        std::function<void(const fs::path&)> break_it;
    } cases[] = {
        {"the app store refuses",
         [](const fs::path& dir) {
             fs::remove(dir / "apps.json");
             fs::create_directories(dir / "apps.json");
         }},
        {"the index cannot be written",
         [](const fs::path& dir) {
             fs::remove(dir / "packages.json");
             // The directory is given a child so that it is not empty, and a file cannot be moved
             // into its place.
             fs::create_directories(dir / "packages.json" / "in-the-way");
         }},
    };
    // What a user did to the package's type since the install: the failed
    // upgrade leaves it so.
    const struct {
        const char* name;
        // The description the type must have after the failure. For "one" nothing has to be saved,
        // because that is what the install wrote.
        std::optional<std::string> saved;  // none: the user deleted it
        bool app_deleted = false;          // the user deleted the app `board`
    } user_edits[] = {
        {"untouched", "one"},
        {"saved by a user", "the user's own"},
        {"deleted by a user", std::nullopt},
        {"its app deleted by a user", "one", true},
    };
    // Two ways to fail with four states of the installed package make eight runs.
    for (const auto& c : cases) {
        for (const auto& edit : user_edits) {
            SCOPED_TRACE(std::string(c.name) + ", " + edit.name);
            // A bench for each run instead of the fixture's own, because break_it leaves the data
            // directory unusable for the next one.
            PackageBench b;
            ASSERT_TRUE(install_package_task(b.file(version("1.0.0", "one", true)), b.context(), b.targets, b.builtin));
            auto& live = b.targets.live;
            // The upgrade makes this app afresh, and the undo must treat it as an addition and not
            // as a replacement.
            if (edit.app_deleted) ASSERT_TRUE(live.app_store->remove("board"));
            if (!edit.saved) {
                ASSERT_TRUE(live.event_catalogue->remove("acme.kept"));
            } else if (*edit.saved != "one") {
                auto type = live.event_catalogue->get("acme.kept")->event_type;
                type.description = *edit.saved;
                ASSERT_TRUE(live.event_catalogue->register_type(type));
            }
            // Both files are read before anything is broken and compared as text later, so even a
            // rewrite with other formatting would show.
            const std::string index_before = testing::slurp(b.data_dir() / "packages.json");
            const std::string bundle_before =
                testing::slurp(b.data_dir() / "packages" / (std::string(kName) + ".json"));
            // Must come after the user's changes, which need a data directory that can still be
            // written.
            c.break_it(b.data_dir());
            ASSERT_FALSE(
                upgrade_package_task(b.file(version("1.1.0", "two", false)), b.context(), b.targets, b.builtin));

            if (edit.saved) {
                ASSERT_TRUE(live.event_catalogue->get("acme.kept"));
                // The undo goes by what the catalogue held just before the upgrade, not by the old
                // payload. With the payload the user's own description would come back as "one".
                EXPECT_EQ(live.event_catalogue->get("acme.kept")->event_type.description, *edit.saved);
            } else {
                // The catalogue had no entry when the upgrade started, so the undo removes the one
                // the upgrade registered.
                EXPECT_FALSE(live.event_catalogue->get("acme.kept"));
            }
            // Items that the new version leaves out are removed only after the index is saved, and
            // neither failure gets that far.
            EXPECT_TRUE(live.event_catalogue->get("acme.dropped"));
            EXPECT_TRUE(live.openapi_registry->operation("com.acme.pack.orders", "create_one"));
            // Both operation ids are checked, because the document must be replaced again and not
            // merely added to.
            EXPECT_FALSE(live.openapi_registry->operation("com.acme.pack.orders", "create_two"));
            EXPECT_TRUE(live.openapi_registry->contains("com.acme.pack.old"));
            EXPECT_TRUE(live.app_store->get("gone"));
            const auto board = live.app_store->get("board");
            if (edit.app_deleted) {
                // The user's deletion stands: the failed upgrade made no app.
                EXPECT_FALSE(board);
                continue;
            }
            ASSERT_TRUE(board);
            EXPECT_EQ(board->draft["title"], "Board one");
            const auto* owned = owned_app_of(b.targets.index->get(kName)->record.owned, "board");
            ASSERT_NE(owned, nullptr);
            // The undo puts the whole entry back, revision included. An ordinary save with the old
            // title would give a new revision, and the next upgrade would keep the app as edited.
            EXPECT_EQ(board->rev, owned->rev) << "else the app reads as edited by a user";
            EXPECT_EQ(b.targets.index->get(kName)->record.manifest.version, "1.0.0");
            EXPECT_EQ(testing::slurp(b.data_dir() / "packages" / (std::string(kName) + ".json")), bundle_before);
            // In the second case packages.json is a directory by now and has no text to compare.
            if (fs::is_regular_file(b.data_dir() / "packages.json"))
                EXPECT_EQ(testing::slurp(b.data_dir() / "packages.json"), index_before);
        }
    }
}

TEST_F(PackageInstall, WithoutARegistrySpecsAreRecordedNotLoaded) {
    // Keeps the registry at hand, so the test can still ask it after the package code has lost
    // sight of it.
    const auto registry = bench.targets.live.openapi_registry;
    bench.targets.live.openapi_registry = nullptr;
    const auto got = install(full());
    ASSERT_TRUE(got) << error_of(got);
    // Ownership is recorded even though nothing was loaded.
    EXPECT_EQ(got->record.owned.openapi, std::vector<std::string>{"com.acme.pack.orders"});
    EXPECT_FALSE(registry->contains("com.acme.pack.orders"));
    // The uninstall meets the same missing registry and must get by without it.
    const auto removed = uninstall_package_task(kName, bench.context(), bench.targets);
    ASSERT_TRUE(removed) << removed.error().text();
}

TEST_F(PackageInstall, UninstallRemovesWhatNobodyEdited) {
    const auto missing = uninstall_package_task(kName, bench.context(), bench.targets);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().text(), "package 'com.acme.pack' is not installed");

    auto two_apps = full();
    // Three apps for three outcomes: `board` is untouched and removed, `notes` is edited and kept,
    // and `extra` is already gone, which is neither an error nor a kept app.
    two_apps["apps"].push_back(testing::app_def("notes", "Notes"));
    two_apps["apps"].push_back(testing::app_def("extra", "Extra"));
    ASSERT_TRUE(install(two_apps));
    user_edits("notes", "Edited notes");
    ASSERT_TRUE(bench.targets.live.app_store->remove("extra"));

    const auto got = uninstall_package_task(kName, bench.context(), bench.targets);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->name, kName);
    EXPECT_EQ(got->version, "1.0.0");
    EXPECT_EQ(got->kept_apps, std::vector<std::string>{"notes"});
    EXPECT_FALSE(bench.targets.index->get(kName));
    EXPECT_FALSE(fs::exists(bench.data_dir() / "packages" / "com.acme.pack.json"));
    // The index file is written again with no packages in it; it is not deleted.
    EXPECT_EQ(packages::read_index(testing::slurp(bench.data_dir() / "packages.json"))->packages.size(), 0u);
    EXPECT_FALSE(bench.targets.live.event_catalogue->get(kEvent));
    EXPECT_FALSE(bench.targets.live.openapi_registry->contains("com.acme.pack.orders"));
    EXPECT_FALSE(bench.targets.live.app_store->get("board"));
    EXPECT_TRUE(bench.targets.live.app_store->get("notes"));
}

TEST_F(PackageInstall, AFailedIndexSaveUninstallsNothing) {
    ASSERT_TRUE(install(full()));
    // Blocks the save of the index. The bundle file and the other stores remain writable, so
    // anything removed too early would be missing below.
    fs::remove(bench.data_dir() / "packages.json");
    fs::create_directories(bench.data_dir() / "packages.json" / "in-the-way");
    const auto got = uninstall_package_task(kName, bench.context(), bench.targets);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "io");
    // The package must stay complete in memory and on disk, so that the uninstall can be tried
    // again.
    EXPECT_TRUE(bench.targets.index->get(kName));
    EXPECT_TRUE(fs::exists(bench.data_dir() / "packages" / "com.acme.pack.json"));
    EXPECT_TRUE(bench.targets.live.event_catalogue->get(kEvent));
    EXPECT_TRUE(bench.targets.live.app_store->get("board"));
}

// A flow deployed by the engine that calls the package's sub-flow.
class PackageInstallDeployed : public PackageInstall {
protected:
    // Lets the package code and the engine use one registry, so that documents loaded by an
    // install are those the engine sees. The member `deployer` is already built when this body
    // runs.
    PackageInstallDeployed() { bench.targets.live.openapi_registry = deployer.engine->openapi_registry(); }

    // Returns the flow as the engine holds it after the deploy, which the tests pass on as the
    // deployed flow of a context.
    std::shared_ptr<const pipeline::model::FlowDoc> deploy(std::string_view doc) {
        // Taken anew before each deploy. A `pkg:` call is resolved against this snapshot, and an
        // older one would lack a package installed since.
        deployer.services.packages = std::make_shared<packages::InstalledSubflows>(bench.targets.index->snapshot());
        const auto deployed = deployer.deploy(doc);
        EXPECT_TRUE(deployed.has_value());
        return deployer.engine->flow_state().live()->flow;
    }

    pipeline::deploy::testing::DeployBench deployer{std::nullopt};
};

// Node `c` is the call that holds the package. Its id, its flow and its target come back in the
// list of uses when a change is refused.
constexpr std::string_view kCaller = R"({"flows":[{"id":"main","name":"Main"}],"nodes":[
    {"id":"s","type":"source","flow":"main","match":"a:*"},
    {"id":"c","type":"subflow","flow":"main","calls":"pkg:com.acme.pack/enrich"},
    {"id":"k","type":"sink","flow":"main","sink":"push"}],
  "edges":[{"id":"e1","from":"s","to":"c"},{"id":"e2","from":"c","to":"k"}]})";
// The same source and sink without the call, so nothing in it refers to a package.
constexpr std::string_view kPlain = R"({"flows":[{"id":"main","name":"Main"}],"nodes":[
    {"id":"s","type":"source","flow":"main","match":"a:*"},
    {"id":"k","type":"sink","flow":"main","sink":"push"}],
  "edges":[{"id":"e1","from":"s","to":"k"}]})";

TEST_F(PackageInstallDeployed, TheCallingFlowHoldsThePackageAndAsksForARedeploy) {
    deployer.load();
    // Has to come before the deploy, since the flow calls the sub-flow this package brings.
    ASSERT_TRUE(install(full()));
    const auto calling = deploy(kCaller);

    const auto redeploy = upgrade(full("1.1.0"), "official", calling);
    ASSERT_TRUE(redeploy) << error_of(redeploy);
    EXPECT_TRUE(redeploy->redeploy);
    // The new version still has the sub-flow, but with no deployed flow there is no call to bring
    // up to date.
    EXPECT_FALSE(upgrade(full("1.2.0"), "official", nullptr)->redeploy);

    auto without_subflow = full("2.0.0");
    without_subflow["subflows"] = nlohmann::json::array();
    // The package keeps one sub-flow, only not the one being called. What counts is the name that
    // is used, not whether any sub-flow is left.
    without_subflow["subflows"].push_back(testing::passing_subflow("other"));
    const auto dropped = upgrade(without_subflow, "official", calling);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().code(), "in_use");
    EXPECT_EQ(dropped.error().uses(),
              (std::vector<packages::FlowRef>{{"c", "main", "pkg:com.acme.pack/enrich", "subflow"}}));
    // Only the deployed flow counts.
    EXPECT_FALSE(check(without_subflow, bench.targets.index->get(kName).get(), nullptr));

    const auto held = uninstall_package_task(kName, bench.context(calling), bench.targets);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code(), "in_use");
    EXPECT_TRUE(bench.targets.index->get(kName));
    EXPECT_TRUE(bench.targets.live.event_catalogue->get(kEvent));

    // Deploying a flow without the call releases the package, and the same uninstall goes through.
    const auto plain = deploy(kPlain);
    const auto gone = uninstall_package_task(kName, bench.context(plain), bench.targets);
    ASSERT_TRUE(gone) << gone.error().text();
}

// What one package owns may be used by another package's sub-flow that the
// deployed flow calls: an enabled call holds it as well as if the flow used
// it itself; a disabled one does not.
TEST_F(PackageInstallDeployed, AnotherPackagesSubflowTheFlowCallsHoldsWhatItUses) {
    deployer.load();
    const std::string kTypes = "com.acme.types";
    // Ships only the event type. The deployed flow does not mention it, so the link runs through
    // the second package.
    auto types = testing::package_doc(kTypes, "1.0.0");
    types["events"].push_back(testing::event_type("acme.thing"));
    ASSERT_TRUE(install(types)) << "types";
    // Builds the package in between. With `emits` its sub-flow runs in, e, out, and node `e` uses
    // acme.thing; without it the sub-flow goes straight from in to out.
    const auto emitting = [](const std::string& version, bool emits) {
        auto user = testing::package_doc("com.acme.user", version);
        auto nodes = nlohmann::json::array({{{"id", "in"}, {"type", "subflow_in"}}});
        if (emits) nodes.push_back({{"id", "e"}, {"type", "event"}, {"event_type", "acme.thing"}});
        nodes.push_back({{"id", "out"}, {"type", "subflow_out"}});
        auto edges = emits ? nlohmann::json::array({{{"from", "in"}, {"to", "e"}}, {{"from", "e"}, {"to", "out"}}})
                           : nlohmann::json::array({{{"from", "in"}, {"to", "out"}}});
        user["subflows"].push_back({{"id", "emit"}, {"title", "Emit"}, {"nodes", nodes}, {"edges", edges}});
        return user;
    };
    ASSERT_TRUE(install(emitting("1.0.0", true))) << "user";
    // The extras are pieces of JSON put into the call node or into the flow, and empty ones leave
    // it enabled. The flow's piece is passed to the format first because its place comes first in
    // the text.
    const auto calling = [](const char* node_extra, const char* flow_extra) {
        return fmt::format(R"({{"flows":[{{"id":"main","name":"Main"{}}}],"nodes":[
            {{"id":"s","type":"source","flow":"main","match":"a:*"}},
            {{"id":"c","type":"subflow","flow":"main","calls":"pkg:com.acme.user/emit"{}}},
            {{"id":"k","type":"sink","flow":"main","sink":"push"}}],
          "edges":[{{"id":"e1","from":"s","to":"c"}},{{"id":"e2","from":"c","to":"k"}}]}})",
                           flow_extra, node_extra);
    };
    const struct {
        const char* name;
        std::string flow;
        bool held;
    } cases[] = {
        {"an enabled call", calling("", ""), true},
        {"a disabled call", calling(R"(,"disabled":true)", ""), false},
        {"a call in a disabled flow", calling("", R"(,"disabled":true)"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that is not held ends with the package uninstalled, so the next row installs it
        // again. After the first row, where it was held, it is still there.
        if (!bench.targets.index->get(kTypes)) ASSERT_TRUE(install(types));
        const auto deployed = deploy(c.flow);
        ASSERT_TRUE(deployed);
        const auto removed = uninstall_package_task(kTypes, bench.context(deployed), bench.targets);
        EXPECT_EQ(!removed, c.held);
        if (!c.held) continue;
        EXPECT_EQ(removed.error().code(), "in_use");
        ASSERT_EQ(removed.error().uses().size(), 1u);
        // The use reported is the event type inside the other package's sub-flow, not the call in
        // the flow that leads to it.
        EXPECT_EQ(removed.error().uses()[0].target, "acme.thing");
        EXPECT_TRUE(bench.targets.live.event_catalogue->get("acme.thing"));

        // Dropping the type by an upgrade would break the flow as much as an uninstall, so it must
        // be refused in the same way.
        auto without_type = testing::package_doc(kTypes, "1.1.0");
        without_type["subflows"].push_back(testing::passing_subflow("other"));
        const auto dropped = upgrade(without_type, "official", deployed);
        ASSERT_FALSE(dropped);
        EXPECT_EQ(dropped.error().code(), "in_use");
        EXPECT_TRUE(bench.targets.live.event_catalogue->get("acme.thing"));
    }
}

// A package whose called sub-flow uses its own event type may drop both in
// one upgrade: its sub-flow as it will be counts, not as it was.
// An upgrade that drops the event type it shipped: the package's sub-flow as
// it will be counts. A kept sub-flow that still uses the type would leave the
// deployed flow unable to load, so that upgrade is refused; one whose new
// sub-flow no longer uses it passes.
TEST_F(PackageInstallDeployed, AnUpgradeDroppingATypeCountsItsSubflowAsItWillBe) {
    deployer.load();
    // Shipping the type and using it are separate switches, so a version can be built whose
    // sub-flow uses a type it no longer brings.
    const auto package = [](const std::string& name, const std::string& version, bool ships_event,
                            bool subflow_uses_event) {
        auto doc = testing::package_doc(name, version);
        if (ships_event) doc["events"].push_back(testing::event_type("acme.self"));
        auto nodes = nlohmann::json::array({{{"id", "in"}, {"type", "subflow_in"}}});
        if (subflow_uses_event) nodes.push_back({{"id", "e"}, {"type", "event"}, {"event_type", "acme.self"}});
        nodes.push_back({{"id", "out"}, {"type", "subflow_out"}});
        auto edges = subflow_uses_event
                         ? nlohmann::json::array({{{"from", "in"}, {"to", "e"}}, {{"from", "e"}, {"to", "out"}}})
                         : nlohmann::json::array({{{"from", "in"}, {"to", "out"}}});
        doc["subflows"].push_back({{"id", "emit"}, {"title", "Emit"}, {"nodes", nodes}, {"edges", edges}});
        return doc;
    };
    const struct {
        // Both packages ship the type acme.self, so the order of the rows matters. The first
        // upgrade passes and removes the type, which frees the name for the second install. The
        // other way round, the refused upgrade would leave it in the catalogue and the next
        // install would be a conflict.
        const char* name;  // a package of its own per case
        bool still_used;
        const char* code;  // empty: the upgrade passes
    } cases[] = {
        {"com.acme.self", false, ""},
        {"com.acme.kept", true, "in_use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(install(package(c.name, "1.0.0", true, true)));
        const auto deployed = deploy(fmt::format(R"({{"flows":[{{"id":"main","name":"Main"}}],"nodes":[
        {{"id":"s","type":"source","flow":"main","match":"a:*"}},
        {{"id":"c","type":"subflow","flow":"main","calls":"pkg:{}/emit"}},
        {{"id":"k","type":"sink","flow":"main","sink":"push"}}],
      "edges":[{{"id":"e1","from":"s","to":"c"}},{{"id":"e2","from":"c","to":"k"}}]}})",
                                                 c.name));
        ASSERT_TRUE(deployed);
        // Neither new version ships the type. Only the sub-flow differs: in the first row it goes
        // straight through, in the second it still has the event node.
        const auto upgraded = upgrade(package(c.name, "1.1.0", false, c.still_used), "official", deployed);
        // The view makes this a test of the text. A bare `const char*` would be compared by
        // address.
        if (std::string_view(c.code).empty()) {
            EXPECT_TRUE(upgraded) << error_of(upgraded);
        } else {
            ASSERT_FALSE(upgraded);
            EXPECT_EQ(upgraded.error().code(), c.code) << error_of(upgraded);
        }
    }
}

TEST_F(PackageInstall, TwoInstallsTogetherRunOneAfterTheOther) {
    const auto file = bench.file(full());
    // Each thread fills its own result, and both are read only after the joins, so they need no
    // lock.
    std::optional<PackageResult<InstallOutcome>> first;
    std::optional<PackageResult<InstallOutcome>> second;
    std::thread a([&] { first = install_package_task(file, bench.context(), bench.targets, bench.builtin); });
    std::thread b([&] { second = install_package_task(file, bench.context(), bench.targets, bench.builtin); });
    a.join();
    b.join();
    // Exactly one install must succeed. Which one is left to the scheduler, so the test picks the
    // refused result afterwards.
    ASSERT_NE(first->has_value(), second->has_value()) << error_of(*first) << " / " << error_of(*second);
    const auto& refused = first->has_value() ? *second : *first;
    // The operation lock covers the checks as well as the apply. The later install therefore finds
    // the published package in the index and does not run into a half-finished one.
    EXPECT_EQ(refused.error().code(), "already_installed");
}

TEST_F(PackageInstall, AnInspectionBesideAnInstallSeesTheIndexBeforeOrAfter) {
    auto doc = testing::package_doc(kName, "1.0.0");
    // With nothing but a sub-flow, the install adds nothing to the catalogue, the store or the
    // registry before the index changes, so the index alone decides what an inspection sees.
    doc["subflows"].push_back(testing::passing_subflow("enrich"));
    const auto file = bench.file(doc);
    std::atomic<bool> done = false;
    // Written by the inspector thread and read here only after it has been joined.
    std::vector<std::string> modes;
    std::thread inspector([&] {
        while (true) {
            // Read before the inspection and acted on after it. The last round thus starts when
            // the install is known to be finished, and its answer must be `same`.
            const bool last = done.load();
            const auto got = inspect_package_task(file, bench.context(), bench.targets, bench.builtin);
            // A refusal is stored as its text, so that the check below fails and shows what was
            // said.
            modes.push_back(got ? (*got)["mode"].get<std::string>() : got.error().text());
            if (last) break;
        }
    });
    const auto installed = install_package_task(file, bench.context(), bench.targets, bench.builtin);
    done = true;
    inspector.join();
    ASSERT_TRUE(installed) << error_of(installed);
    for (const auto& mode : modes) EXPECT_TRUE(mode == "install" || mode == "same") << mode;
    EXPECT_EQ(modes.back(), "same");
}

}  // namespace
}  // namespace kelm::package_tools
