/*
 * Writes layouts into temporary directories and compares the resulting trees, time stamps and
 * messages. Many tests write twice, as the second write is where unchanged files must be left
 * alone, stale ones removed and leftovers swept. Files that do not belong to the layout are
 * planted beside it to show that they survive. The refusal tests also check that the disk is as it
 * was, not just that an error came back.
 */
#include "release/layout/layout_write.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/layout/layout_files.hpp"
#include "release/layout/layout_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::layout {
namespace {

namespace fs = std::filesystem;
using testing::defs_with_types;
using testing::doc_of;
using testing::read_bytes;
using testing::tree_of;
using testing::write_bytes;

// Node `a` ends up in flows/main.json and `b` in flows/line1.json, so a test can change one flow
// file without the other.
constexpr std::string_view kTwoTabs = R"({"flows":[{"id":"main","name":"Main"},{"id":"line1","name":"Line 1"}],
  "nodes":[{"id":"a","type":"source","flow":"main"},{"id":"b","type":"sink","flow":"line1"}],
  "edges":[{"id":"e","from":"a","to":"b"}]})";

class WriteLayout : public ::testing::Test {
protected:
    secrets::testing::TempDir dir;
    // A folder below the temporary one, so write_layout has to create the root itself when a test
    // has put nothing there.
    fs::path root() const { return dir / "repo"; }
};

TEST_F(WriteLayout, WritesExactlyTheLayoutFiles) {
    const auto doc = doc_of(kTwoTabs);
    ASSERT_TRUE(write_layout(root(), doc, defs_with_types(), {"X"}));
    auto expected = layout_files(doc, defs_with_types(), {"X"});
    ASSERT_TRUE(expected);
    const std::map<std::string, std::string> want(expected->begin(), expected->end());
    // Comparing whole trees catches an extra file as well as a missing or different one.
    EXPECT_EQ(tree_of(root()), want);
}

TEST_F(WriteLayout, SecondWriteOfTheSameFlowTouchesNoFile) {
    const auto doc = doc_of(kTwoTabs);
    ASSERT_TRUE(write_layout(root(), doc, defs_with_types(), {}));
    // Old stamps, so a rewrite would show whatever the clock's resolution.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root()))
        if (e.is_regular_file()) {
            fs::last_write_time(e.path(), old_time);
            files.push_back(e.path());
        }
    ASSERT_TRUE(write_layout(root(), doc, defs_with_types(), {}));
    // The day-old stamp survives only if the file was neither replaced nor rewritten with the same
    // bytes.
    for (const auto& f : files) EXPECT_EQ(fs::last_write_time(f), old_time) << f;
}

TEST_F(WriteLayout, OneChangedNodeRewritesOneFile) {
    ASSERT_TRUE(write_layout(root(), doc_of(kTwoTabs), {}, {}));
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& e : fs::recursive_directory_iterator(root()))
        if (e.is_regular_file()) fs::last_write_time(e.path(), old_time);
    auto changed = doc_of(kTwoTabs);
    // nodes[1] is `b` of flow line1, so flows/line1.json is the file that must change.
    changed.nodes[1].extra["x"] = 5;
    ASSERT_TRUE(write_layout(root(), changed, {}, {}));
    EXPECT_NE(fs::last_write_time(root() / "flows/line1.json"), old_time);
    EXPECT_EQ(fs::last_write_time(root() / "flows/main.json"), old_time);
    EXPECT_EQ(fs::last_write_time(root() / "document.json"), old_time);
}

TEST_F(WriteLayout, StaleFilesGoWhileEverythingOutsideTheLayoutStays) {
    ASSERT_TRUE(write_layout(root(), doc_of(kTwoTabs), defs_with_types(), {}));
    write_bytes(root() / "flows/notes.md", "notes");
    // The removal looks only at files directly in `flows`, so a .json file one folder deeper
    // stays.
    write_bytes(root() / "flows/old/x.json", "{}");
    write_bytes(root() / "tests/case.json", "{}");
    write_bytes(root() / ".git/HEAD", "ref");
    // Sits in a layout folder but does not end in `.schema.json`, so it is not a layout file.
    write_bytes(root() / "lookups/rows.json", "[]");
    write_bytes(root() / "README.md", "read me");
    // The second write is given no apps, which makes this file stale.
    write_bytes(root() / "apps.json", "{}");
    // Has the suffix of a flow file but no flow in the document, so it counts as stale.
    write_bytes(root() / "flows/gone.json", "{}");

    // One tab, no definitions: line1, the catalogue and the lookup schema go.
    const auto one_tab = doc_of(R"({"flows":[{"id":"main","name":"Main"}],"nodes":[{"id":"a","type":"source"}]})");
    ASSERT_TRUE(write_layout(root(), one_tab, {}, {}));
    const auto tree = tree_of(root());
    for (const char* kept : {"flows/notes.md", "flows/old/x.json", "tests/case.json", ".git/HEAD", "lookups/rows.json",
                             "README.md", "flows/main.json", "document.json", "vars.example.json"})
        EXPECT_TRUE(tree.contains(kept)) << kept;
    for (const char* gone : {"flows/line1.json", "flows/gone.json", "apps.json", "lookups/shifts.schema.json"})
        EXPECT_FALSE(tree.contains(gone)) << gone;
    // The catalogue lost its last file and its folder went too, while rows.json keeps `lookups`
    // from being empty.
    EXPECT_FALSE(fs::exists(root() / "catalogue"));
    EXPECT_TRUE(fs::exists(root() / "lookups"));
    for (const auto& [path, bytes] : tree) EXPECT_FALSE(path.ends_with(".bak")) << path;
}

TEST_F(WriteLayout, TemporariesAKilledWriteLeftGoWhileOtherFilesStay) {
    ASSERT_TRUE(write_layout(root(), doc_of(kTwoTabs), defs_with_types(), {}));
    // gone.json is not part of this layout, but its temporary goes as well because the suffix
    // alone decides inside the folders.
    const char* const leftovers[] = {
        "document.json.tmp.0123456789abcdef",     "vars.example.json.tmp.00000000000000aa",
        "apps.json.tmp.ffffffffffffffff",         "flows/main.json.tmp.0123456789abcdef",
        "flows/gone.json.tmp.1111111111111111",   "catalogue/t.json.tmp.2222222222222222",
        "lookups/shifts.schema.json.tmp.3333333333333333",
    };
    // In order: a target that is no root file of the layout, an ending that is not a temporary's,
    // a lookup file without `.schema.json`, and a folder that the sweep does not enter.
    const char* const others[] = {
        "notes.md.tmp.0123456789abcdef",          "flows/main.json.tmp.draft",
        "lookups/rows.json.tmp.4444444444444444", "tests/document.json.tmp.5555555555555555",
    };
    for (const char* name : leftovers) write_bytes(root() / name, "half");
    for (const char* name : others) write_bytes(root() / name, "mine");

    ASSERT_TRUE(write_layout(root(), doc_of(kTwoTabs), defs_with_types(), {}));
    const auto tree = tree_of(root());
    for (const char* name : leftovers) EXPECT_FALSE(tree.contains(name)) << name;
    for (const char* name : others) EXPECT_TRUE(tree.contains(name)) << name;
    // The temporary of main.json was removed without touching the file it belongs to.
    EXPECT_TRUE(tree.contains("flows/main.json"));
}

TEST_F(WriteLayout, AStaleFileDifferingOnlyInCaseStays) {
    // Where case matters, this file and the new main.json exist side by side; where it does not,
    // they are one file. The check holds in both cases.
    write_bytes(root() / "flows/MAIN.json", "{}");
    ASSERT_TRUE(write_layout(root(), doc_of(R"({"flows":[{"id":"main","name":"Main"}]})"), {}, {}));
    EXPECT_TRUE(fs::exists(root() / "flows/MAIN.json"));
}

TEST_F(WriteLayout, AnInvalidDocumentLeavesTheDirectoryAsItWas) {
    // A valid layout goes in first, so that there is something a refused write could damage.
    ASSERT_TRUE(write_layout(root(), doc_of(kTwoTabs), {}, {}));
    const auto before = tree_of(root());
    // The node names flow `x`, which the document does not define, so the write fails while the
    // files are still being built in memory.
    auto r = write_layout(root(), doc_of(R"({"flows":[{"id":"main","name":"M"}],"nodes":[{"id":"n","type":"t","flow":"x"}]})"),
                          {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "node 'n' belongs to unknown flow 'x'");
    EXPECT_EQ(tree_of(root()), before);
}

TEST_F(WriteLayout, SymbolicLinksOutOfTheRepositoryAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* link;  // relative to the repository
        bool to_directory;
    };
    // The link at flows/main.json is found by the check of each file to be written, the others by
    // the check of fixed names. `lookups` is refused even though this write has no lookup tables.
    for (const Case c : {Case{"flows", true}, Case{"flows/main.json", false}, Case{"document.json", false},
                         Case{"lookups", true}}) {
        secrets::testing::TempDir case_dir;
        const fs::path repo = case_dir / "repo";
        const fs::path outside = case_dir / "outside";
        fs::create_directories(outside);
        // Bears the name of a file that the write would produce, so following the `flows` link
        // would overwrite it.
        write_bytes(outside / "main.json", "precious");
        // For flows/main.json this makes a real `flows` folder, so that only the file in it is a
        // link.
        fs::create_directories((repo / c.link).parent_path());
        if (c.to_directory)
            fs::create_directory_symlink(outside, repo / c.link);
        else
            fs::create_symlink(outside / "main.json", repo / c.link);

        auto r = write_layout(repo, doc_of(kTwoTabs), {}, {});
        ASSERT_FALSE(r) << c.link;
        EXPECT_EQ(r.error().message, (repo / c.link).string() + " is a symbolic link; refused");
        const std::map<std::string, std::string> untouched{{"main.json", "precious"}};
        // The same single file with the same bytes: nothing was overwritten, added or removed
        // through the link.
        EXPECT_EQ(tree_of(outside), untouched) << c.link;
        // A completed write leaves this file even without variables, so its absence shows that the
        // refusal came before the writes.
        EXPECT_FALSE(fs::exists(repo / "vars.example.json")) << c.link;
    }
}

}  // namespace
}  // namespace kelm::release::layout
