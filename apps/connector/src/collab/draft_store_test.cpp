/*
 * Runs DraftStore::load and save against real files in temporary data directories. A usual test
 * loads a room, changes it with apply_op, brings the save out with flush_saves, then looks at the
 * file or loads a second room from it. Others put a broken or unreadable file in place first and
 * check which draft, seq and epoch the room starts with and what is left on disk. Where warnings
 * are checked, the log capture has to be set up before the call that writes them.
 */
#include "collab/draft_store.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "collab/collab_test_support.hpp"
#include "collab/draft_doc.hpp"
#include "collab/room.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;
using test_support::DataDir;
using test_support::doc_of;
using test_support::file_text;
using test_support::kLiveFlow;
using test_support::put_file;

std::vector<OpsItem> items_of(std::initializer_list<const char*> ops) {
    std::vector<OpsItem> out;
    for (const char* op : ops) out.push_back(OpsItem{std::nullopt, test_support::op_of(op)});
    return out;
}

// The form expected of a fresh epoch: 16 lower-case hex digits. An epoch read from a file is not
// held to it; a later test resumes with abc.
bool is_epoch(const std::string& epoch) {
    return epoch.size() == 16 && epoch.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DraftStore, FreshDraftIsNotWrittenUntilTheFirstChangeThenSurvivesAReload) {
    DataDir dir;
    const auto live = doc_of(kLiveFlow);
    std::string epoch;
    Draft edited;
    {
        auto room = DraftStore::load(dir.path(), live, 4);
        epoch = room->epoch();
        EXPECT_TRUE(is_epoch(epoch)) << epoch;
        EXPECT_EQ(room->seq(), 0u);
        EXPECT_EQ(room->draft(), draft_flow_value(live));
        DraftStore::save(*room);
        EXPECT_FALSE(std::filesystem::exists(dir.draft_file())) << "nothing changed yet";

        room->apply_op(1, "ann", "ann@plant",
                       items_of({R"({"t":"node_set","id":"d","set":{"x":40}})", R"({"t":"node_del","id":"c"})"}));
        room->flush_saves();
        ASSERT_TRUE(std::filesystem::exists(dir.draft_file())) << "the save task writes after a change";
        edited = room->draft();
    }
    auto reloaded = DraftStore::load(dir.path(), live, 6);
    EXPECT_EQ(reloaded->draft(), edited);
    EXPECT_EQ(reloaded->epoch(), epoch);
    // Two ops gave seq 2, and load adds the gap of 4294967296, so the room starts at 4294967298.
    EXPECT_EQ(reloaded->seq(), 2u + kSeqGapAfterRestart) << "numbered on past what may have been lost";
    EXPECT_EQ(reloaded->base_version(), 6u) << "the base version is the live one, not the saved one";
    const json file = json::parse(file_text(dir.draft_file()));
    EXPECT_EQ(file.at("authors").at(0).at("name"), "ann");
    // load writes the file back at once with its own first seq but the base version it read. That
    // is why the file says 4 while the room says 6.
    EXPECT_EQ(file.at("base_version"), 4);
    EXPECT_EQ(file.at("seq"), reloaded->seq()) << "the next start numbers on past this one's first number";
}

// A start whose first write fails still numbers past the file: the authors
// it read leave once a deploy covers their changes, rather than being
// credited on every deploy after.
TEST(DraftStore, AFailedFirstWriteKeepsTheNumberingPastTheFile) {
    DataDir dir;
    const auto live = doc_of(kLiveFlow);
    {
        auto room = DraftStore::load(dir.path(), live, 4);
        // This leaves a file with seq 1 and alice as its author, whose last change is number 1.
        room->apply_op(1, "alice", std::nullopt, items_of({R"({"t":"node_set","id":"d","set":{"x":40}})"}));
        room->flush_saves();
    }
    std::shared_ptr<CollabRoom> room;
    {
        // Files may not grow past a few bytes while the draft loads.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit is lowered, so it can be raised again below. A write past it fails
        // with an error rather than ending the process because SIGXFSZ is ignored meanwhile. No
        // ASSERT may stand between the lowering and the restoring, as its early return would leave
        // the limit on for later tests.
        rlimit tiny = saved;
        tiny.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        core::test_support::LogCapture log("kelm_loom::collab");
        auto loaded = DraftStore::load(dir.path(), live, 4);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        room = std::move(loaded);
    }
    // The failed write gives the room a new epoch but leaves seq at 1 + 4294967296.
    EXPECT_GT(room->seq(), kSeqGapAfterRestart);
    // Bob's change is number 4294967298, well past alice's 1. A deploy of the draft at this point
    // covers both, so neither stays in the authors.
    room->apply_op(2, "bob", std::nullopt, items_of({R"({"t":"node_del","id":"c"})"}));
    auto start = room->begin_draft_deploy();
    ASSERT_TRUE(start.has_value());
    room->finish_draft_deploy(*start, 5, "bob", std::nullopt, {});
    EXPECT_TRUE(room->snapshot().authors.empty());
}

TEST(DraftStore, InvalidFilesAreSetAsideAndTheDraftStartsFromTheLiveFlow) {
    const std::string draft = R"("draft":{"nodes":{},"edges":{},"flows":{},"next_order":0})";
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"version 2", R"({"version":2,"epoch":"e","seq":5,"base_version":0,)" + draft + "}", "unknown draft version"},
        {"empty", "", "EOF while parsing a value"},
        {"duplicate member", R"({"version":1,"epoch":"e","epoch":"f","seq":5,"base_version":0,)" + draft + "}",
         "duplicate field `epoch`"},
        {"trailing text", R"({"version":1,"epoch":"e","seq":5,"base_version":0,)" + draft + "}{}",
         "trailing characters"},
        {"no draft", R"({"version":1,"epoch":"e","seq":5,"base_version":0})", "missing field `draft`"},
    };
    const auto live = doc_of(kLiveFlow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir;
        put_file(dir.draft_file(), c.text);
        core::test_support::LogCapture log("kelm_loom::collab");
        auto room = DraftStore::load(dir.path(), live, 3);
        EXPECT_EQ(room->draft(), draft_flow_value(live));
        EXPECT_EQ(room->seq(), 0u);
        EXPECT_NE(room->epoch(), "e");
        EXPECT_FALSE(std::filesystem::exists(dir.draft_file()));
        std::filesystem::path corrupt = dir.draft_file();
        corrupt += ".corrupt";
        EXPECT_EQ(file_text(corrupt), c.text);
        const auto lines = log.lines();
        // One line only: the rename worked, so the warning that the draft stays in memory is not
        // given.
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 tests the start of the line. The expected text stops after the
        // reason because the reader adds the position of the fault there.
        EXPECT_EQ(
            lines[0].rfind("warning: draft " + dir.draft_file().string() + " is not a valid draft (" + c.reason, 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find("); kept as .corrupt, starting from the live flow"), std::string::npos) << lines[0];
    }
}

// What cannot be read may still hold editors' work: the room starts from
// the live flow and never writes over it, however it is edited.
TEST(DraftStore, AnUnreadableFileIsLeftAsItIs) {
    // The cases fail at different steps: a directory can be opened for reading and fails at the
    // first read, while the self-link and the file without permissions fail at open. load treats
    // them alike and moves nothing aside.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* error;
        std::function<bool(const std::filesystem::path&)> still_there;
    } cases[] = {
        {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory",
         [](const auto& p) { return std::filesystem::is_directory(p); }},
        {"a link to itself", [](const auto& p) { std::filesystem::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links", [](const auto& p) { return std::filesystem::is_symlink(p); }},
        {"a file nobody may read",
         [](const auto& p) {
             put_file(p, "{}");
             std::filesystem::permissions(p, std::filesystem::perms::none);
         },
         "Permission denied",
         [](const auto& p) {
             std::filesystem::permissions(p, std::filesystem::perms::owner_read);
             return file_text(p) == "{}";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The system's administrator reads every file.
        if (std::string_view(c.error) == "Permission denied" && ::geteuid() == 0) continue;
        DataDir dir;
        c.make(dir.draft_file());
        core::test_support::LogCapture log("kelm_loom::collab");
        auto room = DraftStore::load(dir.path(), doc_of(kLiveFlow), 3);
        EXPECT_EQ(room->draft(), draft_flow_value(doc_of(kLiveFlow)));
        // The room is changed like any other, but load has cleared its file path, so save returns
        // before it writes.
        room->apply_op(1, "ann", std::nullopt, items_of({R"({"t":"node_del","id":"c"})"}));
        room->flush_saves();
        DraftStore::save(*room);  // as the shutdown does
        EXPECT_TRUE(c.still_there(dir.draft_file()));
        std::filesystem::path corrupt = dir.draft_file();
        corrupt += ".corrupt";
        // symlink_status looks at the entry itself; following a link that points to itself would
        // end in an error.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(corrupt)));
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"warning: draft " + dir.draft_file().string() + " unreadable (" + c.error +
                                                "); starting from the live flow",
                                            "warning: draft " + dir.draft_file().string() +
                                                " is not written over; the shared draft is kept in memory only"}));
    }
}

TEST(DraftStore, FileWithoutAuthorsOrDataDirectory) {
    DataDir dir;
    put_file(dir.draft_file(), R"({"version":1,"epoch":"abc","seq":5,"base_version":99,"draft":{"nodes":{},"edges":{},)"
                               R"("flows":{"f":{"order":0,"fields":{"name":"F"}}},"next_order":1}})");
    auto room = DraftStore::load(dir.path(), doc_of(kLiveFlow), 3);
    EXPECT_EQ(room->epoch(), "abc");
    EXPECT_EQ(room->seq(), 5u + kSeqGapAfterRestart);
    // Taken from the live version passed to load; the 99 in the file is not used for the room.
    EXPECT_EQ(room->base_version(), 3u);
    EXPECT_TRUE(room->snapshot().authors.empty());

    auto memory_only = DraftStore::load(std::nullopt, doc_of(kLiveFlow), 3);
    memory_only->apply_op(1, "ann", std::nullopt, items_of({R"({"t":"node_del","id":"c"})"}));
    DraftStore::save(*memory_only);
    EXPECT_FALSE(memory_only->file().has_value());
}

TEST(DraftStore, FailedWriteKeepsTheDraftDirtyForTheNextSave) {
    DataDir dir;
    auto room = DraftStore::load(dir.path(), doc_of(kLiveFlow), 1);
    // Made after load, which therefore found no file and kept the path for saving. Had it stood
    // there earlier, load would have cleared the path and no write would be tried.
    std::filesystem::create_directory(dir.draft_file());  // the rename over it fails
    core::test_support::LogCapture log("kelm_loom::collab");
    room->apply_op(1, "ann", std::nullopt, items_of({R"({"t":"node_del","id":"c"})"}));
    room->flush_saves();
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("warning: could not write " + dir.draft_file().string() + ": ", 0), 0u) << lines[0];
    std::filesystem::remove(dir.draft_file());
    // The failed save marked the room dirty again. Without that mark this save would find nothing
    // to do and the change would be lost.
    DraftStore::save(*room);  // as the shutdown does
    auto reloaded = DraftStore::load(dir.path(), doc_of(kLiveFlow), 1);
    EXPECT_FALSE(reloaded->draft().nodes.contains("c"));
}

}  // namespace
}  // namespace kelm::collab
