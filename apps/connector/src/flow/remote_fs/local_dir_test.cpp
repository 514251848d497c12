/*
 * Runs the folder store against a temporary directory and compares its answers with the disk,
 * which the tests fill and read directly. The store's coroutines are driven by `runner`, whose
 * blocking executor the store also uses, so a call to `run` gives the finished result. Beside the
 * store, the tests cover the free functions it builds on: the rename that does not replace, and
 * the joining and naming of remote paths.
 */
#include "flow/remote_fs/local_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/remote_fs/remote_fs_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

namespace fs = std::filesystem;
using secrets::testing::TempDir;
using testing::file_text;
using testing::put_file;

// Sorted, because a directory is read in no fixed order. Hidden names are included, which is how a
// leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The order of the members matters: `store` is built from `dir` and `runner`, so both must be
// declared before it, and they also outlive it. Nothing here creates the root folder; that is left
// to the operations and the helpers.
class LocalDirTest : public ::testing::Test {
protected:
    TempDir dir;
    testing::Runner runner;
    LocalDir store{dir / "root", runner.blocking()};
    fs::path root() const { return dir / "root"; }
};

TEST_F(LocalDirTest, RemotePathsMapBelowTheRootOnly) {
    // A leading, doubled or trailing slash and a "." component change nothing, so all four
    // spellings are one folder.
    for (const char* same : {"/outbound", "outbound", "outbound/", "//outbound/./"})
        EXPECT_EQ(store.map_path(same).value(), root() / "outbound") << same;
    EXPECT_EQ(store.map_path("").value(), root());
    EXPECT_EQ(store.map_path("/").value(), root());
    // The last path is given its length of 3, since a plain literal would end at the NUL and test
    // only "a". "a/.." is refused although it would not climb above the root.
    for (const std::string& bad : {std::string(".."), std::string("/in/../../etc"), std::string("a/.."),
                                  std::string("a\\b"), std::string("a\0b", 3)}) {
        auto mapped = store.map_path(bad);
        ASSERT_FALSE(mapped) << bad;
        EXPECT_EQ(mapped.error().message, fmt::format("path '{}' leaves the mock directory", bad));
    }
    // A name merely starting with dots is a plain name.
    EXPECT_EQ(store.map_path("..a/b..").value(), root() / "..a" / "b..");
}

TEST_F(LocalDirTest, ListingCreatesTheFolderAndDescribesEachEntry) {
    // Nothing has made the folder yet, so an empty list rather than an error shows that listing
    // created it.
    auto empty = runner.run(store.list_dir("/in"));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(fs::is_directory(root() / "in"));

    put_file(root() / "in/a.csv", "12345");
    fs::create_directories(root() / "in/sub");
    fs::create_directory_symlink(root() / "in/sub", root() / "in/link");
    // The first entry leaves the access time alone; the second sets the modification time to one
    // day before 1970, which the store must give as 0 and not as a wrapped number.
    struct timespec old[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "in/a.csv").c_str(), old, 0), 0);
    auto listed = runner.run(store.list_dir("in"));
    ASSERT_TRUE(listed) << listed.error().message;
    // The listing comes in the system's order, so it is sorted before entries are checked by
    // index.
    std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0], (RemoteEntry{"a.csv", 5, 0, false}));  // before 1970: 0
    EXPECT_EQ((*listed)[1].name, "link");
    // The link leads to a directory, yet it is described as itself.
    EXPECT_FALSE((*listed)[1].is_dir);
    EXPECT_EQ((*listed)[2].name, "sub");
    EXPECT_TRUE((*listed)[2].is_dir);
    // The folder was only just made; the bound rules out a zero or a count too small to be a
    // present-day time in seconds.
    EXPECT_GT((*listed)[2].mtime, 1'600'000'000u);
}

// A name that is not UTF-8 is listed as its bytes: spelled with U+FFFD it
// would read another file of that spelling, or none.
TEST_F(LocalDirTest, NamesThatAreNotUtf8AreListedAsTheirBytes) {
    // The byte ff cannot occur in UTF-8, and ef bf bd is the encoding of U+FFFD. A conversion that
    // substitutes bad bytes would turn the first name into the second.
    const std::string latin1 = "a\xff.csv", lookalike = "a\xef\xbf\xbd.csv";
    put_file(root() / "in" / latin1, "id\n1\n");
    put_file(root() / "in" / lookalike, "id\n2\n3\n");
    auto listed = runner.run(store.list_dir("in"));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(entry.name == latin1 || entry.name == lookalike);
        auto text = runner.run(store.read_file("in/" + entry.name, 100));
        ASSERT_TRUE(text) << text.error().message;
        // The two files hold 5 and 7 bytes, so reading the wrong one under a listed name would
        // show here as a size that does not match.
        EXPECT_EQ(text->size(), entry.size);
        auto found = runner.run(store.stat_file("in/" + entry.name));
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->name, entry.name);
    }
    // With two entries, both known names, being different means that each was listed once.
    EXPECT_NE((*listed)[0].name, (*listed)[1].name);
}

TEST_F(LocalDirTest, ReadingStopsAtTheLimitBeforeAnyByteIsRead) {
    put_file(root() / "in/a.csv", "0123456789");
    // The limit is inclusive: 10 bytes pass at 10, and the same file is refused at 9 below.
    EXPECT_EQ(runner.run(store.read_file("/in/a.csv", 10)).value(), "0123456789");
    auto over = runner.run(store.read_file("/in/a.csv", 9));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "'/in/a.csv' is 10 bytes, more than the 9-byte limit");
    auto missing = runner.run(store.read_file("in/none", 9));
    ASSERT_FALSE(missing);
    // The size lookup fails first, so the system's text comes back and the limit plays no part.
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(LocalDirTest, WritesThroughATemporarySiblingAndNeverReplacesUnlessAsked) {
    // Neither "out" nor "out/deep" exists yet, so this write also has to create both.
    auto first = runner.run(store.write_file("out/deep/a.csv", "one", false));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->written);
    EXPECT_EQ(file_text(root() / "out/deep/a.csv"), "one");

    // An existing target is an outcome, not a failure: the result holds a value, and that value
    // says `exists`.
    auto kept = runner.run(store.write_file("out/deep/a.csv", "two", false));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, WriteOutcome::exists("out/deep/a.csv"));
    EXPECT_EQ(file_text(root() / "out/deep/a.csv"), "one");
    // Only the target is left, so the refused write removed its temporary file.
    EXPECT_EQ(names_in(root() / "out/deep"), std::vector<std::string>{"a.csv"});

    // The leading slash names the same file, and with overwrite set its content is replaced.
    auto replaced = runner.run(store.write_file("/out/deep/a.csv", "three", true));
    ASSERT_TRUE(replaced && replaced->written);
    EXPECT_EQ(file_text(root() / "out/deep/a.csv"), "three");
    EXPECT_EQ(names_in(root() / "out/deep"), std::vector<std::string>{"a.csv"});

    // A target the temporary file cannot become is an error that leaves the
    // temporary file: ".a.csv." + 8 hex digits + ".part".
    fs::create_directories(root() / "b.csv");
    // A file cannot be renamed onto a directory, so the last step of the write fails after the
    // temporary file has been written.
    put_file(root() / "b.csv/x", "");
    auto refused = runner.run(store.write_file("b.csv", "x", true));
    ASSERT_FALSE(refused);
    const auto left = names_in(root());
    // The random digits are not known in advance, so the file is found by its prefix and its full
    // form is matched after.
    const auto temp = std::find_if(left.begin(), left.end(), [](auto& n) { return n.starts_with(".b.csv."); });
    ASSERT_NE(temp, left.end());
    EXPECT_TRUE(std::regex_match(*temp, std::regex(R"(\.b\.csv\.[0-9a-f]{8}\.part)"))) << *temp;
}

TEST_F(LocalDirTest, RenameRefusesAnExistingTargetAndChangesNothing) {
    put_file(root() / "a", "A");
    put_file(root() / "b", "B");
    // Here an existing target is an error, whereas `write_file` reports it as an outcome.
    auto r = runner.run(store.rename("/a", "/b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "'/b' already exists");
    EXPECT_EQ(file_text(root() / "a"), "A");
    EXPECT_EQ(file_text(root() / "b"), "B");
    // The same source moves once the target's name is free, so the refusal above left it usable.
    ASSERT_TRUE(runner.run(store.rename("/a", "/archive.a")));
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"archive.a", "b"}));
}

// The rename used for both never replaces, also where the flag is refused
// and a hard link stands in: a target made meanwhile survives.
TEST(RenameNoReplace, AnExistingTargetIsAnswerNotReplaced) {
    TempDir dir;
    put_file(dir / "from", "new");
    put_file(dir / "to", "old");
    // False says that the target was there; an error is kept for other failures, as the last call
    // shows.
    EXPECT_EQ(rename_no_replace(dir / "from", dir / "to").value(), false);
    EXPECT_EQ(file_text(dir / "to"), "old");
    EXPECT_EQ(rename_no_replace(dir / "from", dir / "fresh").value(), true);
    EXPECT_FALSE(fs::exists(dir / "from"));
    // The rename before took "from" away, so now the source is missing, which must not be mistaken
    // for an existing target.
    auto gone = rename_no_replace(dir / "from", dir / "other");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "No such file or directory");
}

// One file looked up alone, and the same through the folder's listing that
// stores without a lookup of their own use: the same answers.
TEST_F(LocalDirTest, StatFileFindsFilesOnly) {
    put_file(root() / "x/f.csv", "abc");
    put_file(root() / "top.csv", "");
    ASSERT_TRUE(runner.run(store.make_dirs("/x/sub")));
    // A link is an entry of its own, as the listing sees it.
    fs::create_symlink("f.csv", root() / "x/link.csv");
    // The size of "x/link.csv" is 5, the length of the target text "f.csv", and not the 3 bytes of
    // the file it leads to. A folder and a missing name both expect no entry.
    const struct {
        const char* path;
        std::optional<std::uint64_t> size;  // none: no file there
    } cases[] = {{"x/f.csv", 3},    {"/x/f.csv", 3},         {"top.csv", 0},
                 {"x/link.csv", 5}, {"x/sub", std::nullopt}, {"x/none", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const bool alone : {true, false}) {
            // Naming the base class in the call bypasses the override, so the same path is
            // answered once by `lstat` and once by way of the listing.
            auto found = runner.run(alone ? store.stat_file(c.path) : store.RemoteFs::stat_file(c.path));
            ASSERT_TRUE(found) << found.error().message;
            ASSERT_EQ(found->has_value(), c.size.has_value());
            if (!c.size) continue;
            EXPECT_EQ((*found)->size, *c.size);
            EXPECT_GT((*found)->mtime, 1'600'000'000u);
            EXPECT_FALSE((*found)->is_dir);
            EXPECT_EQ((*found)->name, fs::path(c.path).filename().string());
        }
    }
    // A path outside the root is an error, kept apart from the empty answer for a file that is not
    // there.
    EXPECT_FALSE(runner.run(store.stat_file("../x")));
}

TEST_F(LocalDirTest, RemoveExistsAndMakeDirs) {
    ASSERT_TRUE(runner.run(store.make_dirs("/x/y/z")));
    // Asking for a folder that already exists succeeds.
    ASSERT_TRUE(runner.run(store.make_dirs("/x/y")));
    EXPECT_TRUE(runner.run(store.exists("x/y/z")).value());
    EXPECT_FALSE(runner.run(store.exists("x/none")).value());
    // Only the failure is checked, not its text, because systems differ in the error they give for
    // unlinking a directory.
    auto dir_removed = runner.run(store.remove_file("x/y"));
    ASSERT_FALSE(dir_removed);
    auto missing = runner.run(store.remove_file("x/none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    put_file(root() / "x/f", "");
    ASSERT_TRUE(runner.run(store.remove_file("/x/f")));
    EXPECT_FALSE(fs::exists(root() / "x/f"));
    // The path is refused in mapping, so the answer is an error and not false.
    auto outside = runner.run(store.exists("../x"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "path '../x' leaves the mock directory");
}

TEST(RemotePaths, JoinAndHiddenSiblings) {
    // Joining puts one slash between folder and name, whichever side brings its own. A folder of
    // "" or "." adds no prefix at all.
    EXPECT_EQ(join_remote_path("/", "a.csv"), "/a.csv");
    EXPECT_EQ(join_remote_path("/in/", "a.csv"), "/in/a.csv");
    EXPECT_EQ(join_remote_path("in", "/a.csv"), "in/a.csv");
    EXPECT_EQ(join_remote_path("", "a.csv"), "a.csv");
    EXPECT_EQ(join_remote_path(".", "a.csv"), "a.csv");
    // The sibling stays in the file's folder: a dot goes before the name, then the tag and the
    // suffix follow it. A path without a folder gets none, and one directly under "/" keeps its
    // slash.
    EXPECT_EQ(hidden_sibling("out/a.csv", "0a1b2c3d", ".part"), "out/.a.csv.0a1b2c3d.part");
    EXPECT_EQ(hidden_sibling("a.csv", "0a1b2c3d", ".part"), ".a.csv.0a1b2c3d.part");
    EXPECT_EQ(hidden_sibling("/a.csv", "0a1b2c3d", ".bak"), "/.a.csv.0a1b2c3d.bak");
    // The value is random, so only its form can be checked: eight lowercase hex digits.
    EXPECT_TRUE(std::regex_match(random_hex8(), std::regex("[0-9a-f]{8}")));
}

}  // namespace
}  // namespace kelm::pipeline::remote_fs
