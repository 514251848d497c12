// The start-up step of the apps: the example apps (each passing the whole
// check), seeding them once into a real `apps.json`, the store that stays in
// memory when the file is corrupt, and the layout reader.
#include "apps/store/open_app_stores.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_support.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "apps/store/example_apps.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::apps {
namespace {

using core::test_support::LogCapture;
using nlohmann::json;
using testing::DataDir;
using testing::read_text;
using testing::valid_app;
using testing::write_text;

// In seeding order, which the returned ids and the log line follow. The examples carry no slug of
// their own, so these ids are their slugs too.
const std::vector<std::string> kExampleIds = {"line-board", "finance-exceptions", "team-hub"};

// Keeps the captured lines that contain `text`, in log order. A line starts with its level, as in
// "info: seeded ...", so comparing whole lines checks the level as well.
std::vector<std::string> lines_with(const LogCapture& log, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// Checks the built-in texts against the same `validate_app` call that seeding makes. An example
// failing here would be logged and skipped at start-up instead of being added.
TEST(ExampleApps, EachPassesTheWholeCheckWithItsIdsAndLooks) {
    const auto examples = example_app_definitions();
    ASSERT_EQ(examples.size(), 3u);
    const std::vector<std::string> icons = {"printer", "scale", "layout-dashboard"};
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const auto& app = examples[i];
        EXPECT_EQ(app["id"], kExampleIds[i]);
        EXPECT_EQ(app["icon"], icons[i]);
        EXPECT_FALSE(app.contains("slug"));
        EXPECT_EQ(app["roles"], json::array({"viewer"}));
        const auto report = validate_app(app, AppValidationEnv{});
        // Comparing with an empty list, not just calling `ok()`, makes a failure print the
        // findings themselves.
        EXPECT_EQ(report.errors, std::vector<Finding>{}) << kExampleIds[i];
    }
    EXPECT_EQ(examples[1]["actions"]["decide"]["steps"], json::array({"record_decision", "notify"}));
    EXPECT_EQ(examples[2]["theme"]["radius"], "lg");
}

TEST(SeedExampleApps, AFreshDirectoryGetsAllThreePublishedAndASecondStartIsSilent) {
    DataDir dir;
    testing::TestClock clock;
    auto store = *AppsFile::load(dir.path(), clock.clock());
    {
        LogCapture log("kelm_loom::apps");
        EXPECT_EQ(seed_example_apps(*store, example_app_definitions()), kExampleIds);
        EXPECT_EQ(lines_with(log, "seeded"),
                  std::vector<std::string>{"info: seeded example apps: line-board, finance-exceptions, team-hub"});
    }
    const auto saved = json::parse(read_text(dir / "apps.json"));
    // The saved list is in alphabetical order, unlike `kExampleIds`, which is in seeding order.
    EXPECT_EQ(saved["seeded"], json::array({"finance-exceptions", "line-board", "team-hub"}));
    for (const auto& id : kExampleIds) {
        const auto& entry = saved["apps"][id];
        EXPECT_EQ(entry["slug"], id);
        EXPECT_EQ(entry["rev"], 1);
        EXPECT_EQ(entry["published_rev"], 1);
        EXPECT_EQ(entry["updated_by"], "system");
        EXPECT_EQ(entry["published_by"], "system");
        // Both times come from the one clock reading taken before the loop, so they are equal
        // within an entry and across all three.
        EXPECT_EQ(entry["updated_at"], 1000);
        EXPECT_EQ(entry["published_at"], 1000);
        EXPECT_EQ(entry["draft"], entry["published"]);
    }

    // Text and write time are both kept: a second start that saved identical content would pass
    // the text comparison alone. Loading the file anew also shows that the seeded marks come from
    // disk.
    const std::string file = read_text(dir / "apps.json");
    const auto modified = std::filesystem::last_write_time(dir / "apps.json");
    auto again = *AppsFile::load(dir.path(), clock.clock());
    LogCapture log("kelm_loom::apps");
    EXPECT_TRUE(seed_example_apps(*again, example_app_definitions()).empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(read_text(dir / "apps.json"), file);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "apps.json"), modified);
}

// After the removal "team-hub" is gone from `apps` but still listed as seeded, so it is no
// candidate. The reload proves that the mark outlives the process that wrote it.
TEST(SeedExampleApps, ADeletedExampleStaysDeleted) {
    DataDir dir;
    auto store = *AppsFile::load(dir.path());
    seed_example_apps(*store, example_app_definitions());
    ASSERT_TRUE(store->remove("team-hub"));
    auto restarted = *AppsFile::load(dir.path());
    EXPECT_TRUE(seed_example_apps(*restarted, example_app_definitions()).empty());
    EXPECT_FALSE(restarted->get("team-hub"));
}

// Two different obstacles: "team-hub" is taken as an id, so it is no candidate at all, while
// "line-board" is free as an id but its slug belongs to "mine", so `check_slug` turns it down.
// Only "finance-exceptions" gets through.
TEST(SeedExampleApps, AnOwnAppHoldingAnExampleIdOrSlugIsLeftAlone) {
    DataDir dir;
    auto store = *AppsFile::load(dir.path());
    ASSERT_TRUE(store->write_app(valid_app("team-hub", "Ours"), std::nullopt, "ann", {}));
    ASSERT_TRUE(store->write_app(valid_app("mine", "Mine", {{"slug", "line-board"}}), std::nullopt, "ann", {}));
    LogCapture log("kelm_loom::apps");
    EXPECT_EQ(seed_example_apps(*store, example_app_definitions()), std::vector<std::string>{"finance-exceptions"});
    EXPECT_EQ(store->get("team-hub")->draft["title"], "Ours");
    EXPECT_FALSE(store->get("line-board"));
    // Neither example that was passed over is marked. The retry below depends on that.
    EXPECT_EQ(store->snapshot()->seeded, std::vector<std::string>{"finance-exceptions"});
    EXPECT_EQ(lines_with(log, "seeded"), std::vector<std::string>{"info: seeded example apps: finance-exceptions"});

    // Once the slug is free, line-board is still a candidate.
    ASSERT_TRUE(store->remove("mine"));
    // Only "line-board" comes back: "finance-exceptions" is now marked as seeded, and the user's
    // "team-hub" still holds its id.
    EXPECT_EQ(seed_example_apps(*store, example_app_definitions()), std::vector<std::string>{"line-board"});
}

// The broken example is the first of the three, so the result also shows that the loop goes on
// after a failed check. The store has no file here, and seeding works on it the same way.
TEST(SeedExampleApps, AnExampleThatDoesNotValidateIsNamedAndSkipped) {
    auto store = AppsFile::memory();
    auto examples = example_app_definitions();
    examples[0]["pages"] = "not a list";
    LogCapture log("kelm_loom::apps");
    EXPECT_EQ(seed_example_apps(*store, examples), (std::vector<std::string>{"finance-exceptions", "team-hub"}));
    EXPECT_EQ(lines_with(log, "does not validate"),
              std::vector<std::string>{"error: example app 'line-board' does not validate; not seeded"});
}

TEST(SeedExampleApps, AFailedSaveAddsNothingNotEvenInMemory) {
    DataDir dir;
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    auto store = *AppsFile::load(data);
    // The directory goes away after a successful load, so the store still has a path but its save
    // cannot write there.
    std::filesystem::remove_all(data);
    LogCapture log("kelm_loom::apps");
    EXPECT_TRUE(seed_example_apps(*store, example_app_definitions()).empty());
    const auto warned = lines_with(log, "could not seed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("warning: could not seed the example apps: could not persist apps: "))
        << warned[0];
    // Seeding changed only its own copy of the document, so the failed save leaves the store's
    // snapshot as it was, with no apps.
    EXPECT_TRUE(store->snapshot()->apps.empty());
}

// The shared slot belongs to the whole process and `open_app_stores` loads only into an empty one,
// so each test starts by clearing it. Afterwards a memory store goes in, so that later tests don't
// inherit a store tied to a deleted test directory.
class OpenAppStores : public ::testing::Test {
protected:
    void SetUp() override { AppsFile::shared_slot().replace(nullptr); }
    void TearDown() override { AppsFile::shared_slot().replace(AppsFile::memory()); }
};

// The text is well-formed JSON, yet `load` refuses it, so a file can count as corrupt without a
// syntax error. The opener must still run, exactly once, with the same directory.
TEST_F(OpenAppStores, ACorruptFileIsLeftUntouchedAndTheExamplesLiveInMemory) {
    DataDir dir;
    write_text(dir / "apps.json", R"({"apps":{}})");
    LogCapture log("kelm_loom::apps");
    int records_opened = 0;
    open_app_stores(dir.path(), {.open_records = [&](const std::filesystem::path& d) {
                        EXPECT_EQ(d, dir.path());
                        ++records_opened;
                    }});
    EXPECT_EQ(records_opened, 1);
    const auto unavailable = lines_with(log, "apps unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_TRUE(unavailable[0].starts_with("error: apps unavailable (" + (dir / "apps.json").string() + ": "));
    EXPECT_TRUE(unavailable[0].ends_with("); apps are kept in memory until restart")) << unavailable[0];
    // Seeding ran after the failed load, and the file still has its old bytes. The store has no
    // path, so its three examples exist in memory only.
    EXPECT_EQ(read_text(dir / "apps.json"), R"({"apps":{}})");
    const auto shared = AppsFile::shared();
    EXPECT_FALSE(shared->path());
    EXPECT_EQ(shared->snapshot()->apps.size(), 3u);
}

TEST_F(OpenAppStores, AGoodFileBecomesTheProcessWideStore) {
    DataDir dir;
    open_app_stores(dir.path());
    EXPECT_EQ(AppsFile::shared()->path(), dir / "apps.json");
    EXPECT_EQ(json::parse(read_text(dir / "apps.json"))["apps"].size(), 3u);
    // Set once: a later start-up step leaves it.
    DataDir other;
    // The slot is filled by now, so `other` is never loaded. Seeding does run again, on the first
    // store, and finds all three examples present.
    open_app_stores(other.path());
    EXPECT_EQ(AppsFile::shared()->path(), dir / "apps.json");
}

// An array is accepted although it is no app store document, since the reader only parses. The
// trailing comma shows a syntax error that names its line, and the empty directory shows the
// system's own text for a missing file. Both errors start with the file name.
TEST(ReadLayoutApps, AnyJsonValueOrTheFileAndItsReason) {
    DataDir dir;
    write_text(dir / "apps.json", "[]");
    EXPECT_EQ(read_layout_apps(dir.path()), json::array());
    write_text(dir / "apps.json", R"({"schema":1,})");
    auto broken = read_layout_apps(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("apps.json: ")) << broken.error();
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
    DataDir empty;
    auto missing = read_layout_apps(empty.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "apps.json: No such file or directory");
}

}  // namespace
}  // namespace kelm::apps
