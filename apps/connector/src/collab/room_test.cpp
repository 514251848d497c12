/*
 * Drives a collaboration room in process, with no socket, and checks the JSON texts it returns and
 * broadcasts. Most tests join one or more sessions, send ops, presence or deploy notices, and then
 * drain each session to see what that connection would have been sent. Messages queue per session
 * from the moment it joins, so a test drains before the step it wants to look at. The restart
 * tests go through the draft file: they flush the saves, put an older text back where changes must
 * be lost, and load a new room from it. The last test lets several threads edit at once and
 * compares their replicas, the room and the file.
 */
#include "collab/room.hpp"

#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "collab/collab_test_support.hpp"
#include "collab/draft_doc.hpp"
#include "collab/draft_file.hpp"
#include "collab/draft_store.hpp"
#include "collab/wire.hpp"
#include "release/versions/version_meta.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;
using test_support::doc_of;
using test_support::kLiveFlow;

// Takes what is queued right now, since the wait is zero. The result of `deliver` is dropped, so a
// closed channel looks the same as one with nothing to send. Tests also call this just to throw
// away "joined" and "authors" messages before the step they check.
std::vector<json> drain(CollabSession& s) {
    std::vector<json> out;
    s.deliver([&](const std::string& text) { out.push_back(json::parse(text)); }, std::chrono::milliseconds(0));
    return out;
}

// Replies are compared as parsed values, so key order plays no part; tests that care about the
// exact text compare the strings instead.
std::vector<json> parsed(const std::vector<std::string>& texts) {
    std::vector<json> out;
    for (const auto& t : texts) out.push_back(json::parse(t));
    return out;
}

// Leaves epoch and seq empty, which makes the welcome a full one, and leaves the account empty, so
// change ids are told apart by the display name.
JoinRequest editor(std::string name, iam::Role role = iam::Role::Editor) {
    JoinRequest r;
    r.name = std::move(name);
    r.role = role;
    return r;
}

json ops_message(const json& entries) {
    return json{{"type", "ops"}, {"ops", entries}};
}

// Moves node d `n` times, one op per message.
void move_d(CollabRoom& room, CollabSession& s, int n) {
    // Each pass is a message of its own, so n passes give n sequence numbers and n "ops"
    // broadcasts. The values run from 0 to n - 1: a single move leaves x at 0. The ops carry no
    // change id.
    for (int i = 0; i < n; ++i)
        room.handle_ops(s, ops_message(json::array({{{"op", {{"t", "node_set"}, {"id", "d"}, {"set", {{"x", i}}}}}}})));
}

struct RoomTest : ::testing::Test {
    // Each test gets a fresh room with no file behind it, based on version 7 and numbering from
    // seq 0.
    std::shared_ptr<CollabRoom> room = DraftStore::load(std::nullopt, doc_of(kLiveFlow), 7);
};

// A state message asked for again and again gives the same text until the
// draft changes; it then carries the change, and the other members as the
// JSON writer gives them.
TEST_F(RoomTest, AStateMessageFollowsTheDraftAndIsTheSameWhileItStays) {
    auto s = room->join(editor("ann"));
    const std::string first = room->state_message();
    EXPECT_EQ(room->state_message(), first);
    const json before = json::parse(first);
    // The round trip through the parser and the writer must give back the very same bytes. Kept
    // draft text put together with the other members would fail here if its key order or spacing
    // differed from the writer's.
    EXPECT_EQ(core::to_json_text(before), first);
    EXPECT_EQ(before.at("type"), "state");
    EXPECT_EQ(before.at("base_version"), 7);
    move_d(*room, s, 1);
    const json after = json::parse(room->state_message());
    EXPECT_EQ(after.at("seq"), before.at("seq").get<std::uint64_t>() + 1);
    EXPECT_EQ(after.at("epoch"), before.at("epoch"));
    EXPECT_NE(after.at("state"), before.at("state"));
    EXPECT_EQ(after.at("authors").size(), 1u);
    // The second request is answered from the text kept after the move, and must still be in the
    // writer's form.
    EXPECT_EQ(core::to_json_text(after), room->state_message());
    // A full welcome carries the same kept text, in the writer's own form.
    const auto late = room->join(editor("bob", iam::Role::Viewer));
    const json welcome = json::parse(late.welcome);
    EXPECT_EQ(core::to_json_text(welcome), late.welcome);
    EXPECT_EQ(welcome.at("type"), "welcome");
    EXPECT_EQ(welcome.at("mode"), "full");
    EXPECT_EQ(welcome.at("state"), after.at("state"));
    EXPECT_EQ(welcome.at("you").at("name"), "bob");
}

// Every open editor reads the draft after each pause in typing: readers at
// one point of the draft share one copy, taken once, and a change or a reset
// makes the next reader take a new one holding it.
TEST_F(RoomTest, ReadersOfTheDraftShareOneCopyUntilItChanges) {
    auto s = room->join(editor("ann"));
    const auto first = room->shared_draft();
    // This compares pointers, not contents: a second equal copy would fail. `first` is held to the
    // end of the test, so a later copy cannot land on its address and pass for the same one.
    EXPECT_EQ(room->shared_draft(), first);
    move_d(*room, s, 1);
    const auto moved = room->shared_draft();
    EXPECT_NE(moved, first);
    EXPECT_EQ(moved->nodes.at("d").fields.at("x"), 0);
    // The shared copy must also hold the same draft as the one copied out separately, not just a
    // new address.
    EXPECT_EQ(*moved, room->draft());
    room->reset(doc_of(kLiveFlow), 8, "ann", "test");
    EXPECT_NE(room->shared_draft(), moved);
    // The reset took the draft back to the document, where d has no x, so the copy made for the
    // move must not be served again.
    EXPECT_EQ(room->shared_draft()->nodes.at("d").fields.count("x"), 0u);
}

// One batch mixes every outcome an item can have. Applied items are answered by their broadcast,
// items that change nothing go into one "ack", and bad items go into one "refused"; a bad item
// does not stop those after it.
TEST_F(RoomTest, BatchAppliesAcknowledgesAndRefusesPerItem) {
    CollabSession ann = room->join(editor("ann"));
    CollabSession bob = room->join(editor("bob"));
    drain(ann);
    drain(bob);
    // In order: c1 is applied as seq 1; c2 names a node that is not there and changes nothing; c3
    // joins a to itself, a cycle; the fourth tries to remove the id; the second c1 is a repeat, so
    // its delete is not carried out; c5 has no op; the last has a change id of 65 bytes, one over
    // the limit.
    const json batch = json::array({
        {{"cid", "c1"}, {"op", {{"t", "node_set"}, {"id", "a"}, {"set", {{"x", 1}}}}}},
        {{"cid", "c2"}, {"op", {{"t", "node_set"}, {"id", "gone"}, {"set", {{"x", 1}}}}}},
        {{"cid", "c3"}, {"op", {{"t", "edge_add"}, {"edge", {{"id", "loop"}, {"from", "a"}, {"to", "a"}}}}}},
        {{"op", {{"t", "node_set"}, {"id", "a"}, {"unset", {"id"}}}}},
        {{"cid", "c1"}, {"op", {{"t", "node_del"}, {"id", "a"}}}},
        {{"cid", "c5"}},
        {{"cid", std::string(65, 'x')}, {"op", {{"t", "bogus"}}}},
    });
    const auto replies = parsed(room->handle_ops(ann, ops_message(batch)));
    ASSERT_EQ(replies.size(), 2u);
    // c1 is listed for its second use; the first is answered by the echo. The seq is the room's
    // after the whole batch, still 1, as just one item took a number.
    EXPECT_EQ(replies[0], (json{{"type", "ack"}, {"cids", {"c2", "c1"}}, {"seq", 1}}));
    EXPECT_EQ(replies[1].at("type"), "refused");
    // Refused items keep their order, with null for one that has no change id or one too long to
    // repeat back.
    EXPECT_EQ(replies[1].at("cids"), json::parse(R"(["c3",null,"c5",null])"));
    // There is one code and one message for all four refusals, and they are those of the first,
    // c3.
    EXPECT_EQ(replies[1].at("code"), "conflict");
    EXPECT_EQ(replies[1].at("message"), "the connection would make a cycle");

    const auto seen = drain(bob);
    ASSERT_EQ(seen.size(), 2u) << "ops, then authors for ann's first change";
    // The relayed op is in its read form, not as sent: `unset` is filled in as an empty list
    // although ann left it out.
    EXPECT_EQ(seen[0], json::parse(R"({"type":"ops","client":1,"user":"ann","ops":[{"seq":1,"cid":"c1",)"
                                   R"("op":{"id":"a","set":{"x":1},"t":"node_set","unset":[]}}]})"));
    EXPECT_EQ(seen[1].at("type"), "authors");
    EXPECT_EQ(seen[1].at("authors").at(0).at("name"), "ann");
    EXPECT_EQ(drain(ann).size(), 2u) << "the sender gets its echo";

    // The same change again: acknowledged, nothing broadcast, seq kept.
    const auto again = parsed(room->handle_ops(ann, ops_message(json::array({batch[0]}))));
    EXPECT_EQ(again, (std::vector<json>{json{{"type", "ack"}, {"cids", {"c1"}}, {"seq", 1}}}));
    EXPECT_TRUE(drain(bob).empty());

    // Change ids are the sender's own: another editor's change that uses
    // the same id, as a peer sees them all, is applied as a change of its own.
    CollabSession mallory = room->join(editor("mallory"));
    drain(mallory);
    // The reply is empty when all items were applied, so an empty list means success here and not
    // a lost message.
    const auto others = parsed(room->handle_ops(
        mallory,
        ops_message(json::array({{{"cid", "c1"}, {"op", {{"t", "node_set"}, {"id", "b"}, {"set", {{"y", 5}}}}}}}))));
    EXPECT_TRUE(others.empty()) << "applied: its echo is the answer";
    const auto applied = drain(bob);
    // Bob's queue also holds mallory's "joined" and the new "authors", so the ops message is
    // searched for rather than expected at a fixed place.
    EXPECT_TRUE(std::ranges::any_of(applied, [](const json& m) {
        return m.at("type") == "ops" && m.at("user") == "mallory" && m.at("ops").at(0).at("seq") == 2;
    })) << json(applied).dump();
    // And ann's own again, from a new connection, is still hers.
    CollabSession ann_again = room->join(editor("ann"));
    drain(ann_again);
    // The new connection has another client id but the same name and no account, so the earlier
    // change is found. The ack carries seq 2, where the room stands now, not seq 1, which the
    // change got when it was made.
    EXPECT_EQ(parsed(room->handle_ops(ann_again, ops_message(json::array({batch[0]})))),
              (std::vector<json>{json{{"type", "ack"}, {"cids", {"c1"}}, {"seq", 2}}}));
    drain(ann);
    drain(bob);
    drain(mallory);

    // Display names are not unique: another account of the same name with
    // the same id makes a change of its own; the same account again is
    // acknowledged.
    JoinRequest same_name = editor("ann");
    same_name.account = "u-2";
    CollabSession other_ann = room->join(same_name);
    JoinRequest first_account = editor("ann");
    first_account.account = "u-1";
    CollabSession ann_u1 = room->join(first_account);
    const json named = json::array({{{"cid", "n1"}, {"op", {{"t", "node_set"}, {"id", "b"}, {"set", {{"z", 1}}}}}}});
    EXPECT_TRUE(room->handle_ops(ann_u1, ops_message(named)).empty());
    EXPECT_TRUE(room->handle_ops(other_ann, ops_message(named)).empty()) << "applied, not acknowledged";
    CollabSession ann_u1_again = room->join(first_account);
    // Mallory's change took seq 2 and the two n1 changes 3 and 4. The repeat from account u-1
    // takes no number, so the ack says 4.
    EXPECT_EQ(parsed(room->handle_ops(ann_u1_again, ops_message(named))),
              (std::vector<json>{json{{"type", "ack"}, {"cids", {"n1"}}, {"seq", 4}}}));
    // Every join and edit above left messages in the other queues; they are cleared so that the
    // next count holds just the one change.
    for (CollabSession* s : {&ann, &bob, &mallory, &ann_again, &other_ann, &ann_u1, &ann_u1_again}) drain(*s);

    // A later change by the same author sends no "authors".
    room->handle_ops(ann, ops_message(json::array({{{"op", {{"t", "node_set"}, {"id", "b"}}}}})));
    // The op sets and unsets nothing, yet it is applied and relayed because b exists. An op on a
    // missing node, as c2 above, is acknowledged without a broadcast.
    const auto later = drain(bob);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].at("type"), "ops");
}

TEST_F(RoomTest, UnreadableItemsAndReadErrorTexts) {
    CollabSession ann = room->join(editor("ann"));
    // The first item lacks its id, the second is not an object at all, and the third deletes an
    // edge that is not there. The bare 5 still takes a place in the refused list, as null, and the
    // missing edge counts as already done.
    const auto replies = parsed(
        room->handle_ops(ann, ops_message(json::array({{{"cid", "x"}, {"op", {{"t", "node_del"}}}},
                                                       5,
                                                       {{"cid", "y"}, {"op", {{"t", "edge_del"}, {"id", "zz"}}}}}))));
    ASSERT_EQ(replies.size(), 2u);
    // Nothing was applied, so the ack reports seq 0, the number the room started with.
    EXPECT_EQ(replies[0], (json{{"type", "ack"}, {"cids", {"y"}}, {"seq", 0}}));
    EXPECT_EQ(
        replies[1],
        (json{{"type", "refused"}, {"cids", {"x", nullptr}}, {"code", "invalid"}, {"message", "missing field `id`"}}));
}

// Some faults turn down the message as a whole: too many ops, a sender who may not edit, or ops
// that are not a list. The sender then gets a single error and no item is applied, not even the
// good ones.
TEST_F(RoomTest, MessageLevelRefusalsAreTheOnlyReply) {
    CollabSession ann = room->join(editor("ann"));
    CollabSession viewer = room->join(editor("vic", iam::Role::Viewer));
    // An admin, so that the refusal below comes from the protected environment and not from the
    // role.
    JoinRequest guarded = editor("pat", iam::Role::Admin);
    guarded.protected_environment = "prod";
    CollabSession pat = room->join(guarded);

    json five_hundred = json::array();
    for (int i = 0; i < 500; ++i)
        five_hundred.push_back({{"op", {{"t", "node_set"}, {"id", "d"}, {"set", {{"x", i}}}}}});
    json too_many = five_hundred;
    // The 501st op is a delete, so a room that applied the first 500 would show it in the seq, and
    // one that applied them all would have lost d.
    too_many.push_back({{"op", {{"t", "node_del"}, {"id", "d"}}}});

    // Compared as raw text, with the keys in the sorted order in which the JSON library writes
    // them.
    EXPECT_EQ(room->handle_ops(ann, ops_message(too_many)),
              (std::vector<std::string>{
                  R"({"code":"too_many_ops","message":"at most 500 ops per message","type":"error"})"}));
    EXPECT_EQ(room->seq(), 0u);
    EXPECT_TRUE(room->draft().nodes.contains("d"));
    room->handle_ops(ann, ops_message(five_hundred));
    // Exactly 500 is still allowed, and each op takes its own number even though all of them set
    // the same field.
    EXPECT_EQ(room->seq(), 500u);

    // Entries with a usable id, one too long and none: the error lists one place per entry, so the
    // sender can tell which of its changes were turned down.
    const json entries = json::array({{{"cid", "ok"}, {"op", {{"t", "node_del"}, {"id", "d"}}}},
                                      {{"cid", std::string(65, 'x')}, {"op", {{"t", "node_del"}, {"id", "d"}}}},
                                      {{"op", {{"t", "node_del"}, {"id", "d"}}}}});
    const auto by_role = parsed(room->handle_ops(viewer, ops_message(entries)));
    ASSERT_EQ(by_role.size(), 1u);
    EXPECT_EQ(by_role[0], (json{{"type", "error"},
                                {"code", "read_only"},
                                {"message", "your role cannot edit the shared draft (editor needed)"},
                                {"reason", "role"},
                                {"cids", {"ok", nullptr, nullptr}}}));
    const auto by_env = parsed(room->handle_ops(pat, ops_message(entries)));
    ASSERT_EQ(by_env.size(), 1u);
    EXPECT_EQ(by_env[0].at("message"), "this environment is protected: the shared draft is read-only");
    EXPECT_EQ(by_env[0].at("reason"), "protected");
    EXPECT_TRUE(room->draft().nodes.contains("d"));

    // A viewer who sends something other than a list is told about the list and not about the
    // role: the shape of the message is checked before the right to edit.
    EXPECT_EQ(room->handle_ops(viewer, json{{"type", "ops"}, {"ops", json::object()}}),
              (std::vector<std::string>{collab_error("bad_message", "ops needs a list")}));
    EXPECT_EQ(room->handle_ops(ann, json{{"type", "ops"}}),
              (std::vector<std::string>{collab_error("bad_message", "ops needs a list")}));
}

TEST_F(RoomTest, CatchUpIsDeltaWhileTheLogHoldsEveryMissedChange) {
    CollabSession ann = room->join(editor("ann"));
    // 4100 changes: the log keeps seqs 5 to 4100.
    for (int batch = 0; batch < 9; ++batch) {
        json entries = json::array();
        // Eight messages of 500 and one of 100 make 4100 while each stays within the limit for one
        // message.
        for (int i = 0; i < (batch < 8 ? 500 : 100); ++i)
            entries.push_back({{"op", {{"t", "node_set"}, {"id", "d"}, {"set", {{"x", i}}}}}});
        room->handle_ops(ann, ops_message(entries));
    }
    ASSERT_EQ(room->seq(), 4100u);
    const std::string epoch = room->epoch();
    struct Case {
        const char* name;
        std::optional<std::string> epoch;
        std::optional<std::uint64_t> seq;
        const char* mode;
        std::size_t ops;
    };
    // A client at seq n needs n + 1 onwards. At 4 it needs 5 to 4100, all 4096 still logged; at 3
    // it needs 4, which is gone, so it gets the full state. A number above the room's, or one from
    // another epoch, says nothing about what the client holds, so that is full as well.
    const Case cases[] = {
        {"up to date", epoch, 4100, "delta", 0},
        {"one below the oldest logged", epoch, 4, "delta", 4096},
        {"two below the oldest logged", epoch, 3, "full", 0},
        {"a few behind", epoch, 4090, "delta", 10},
        {"ahead of the room", epoch, 4101, "full", 0},
        {"no seq", epoch, std::nullopt, "full", 0},
        {"another epoch", std::string("0000000000000000"), 4100, "full", 0},
        {"no epoch", std::nullopt, 4100, "full", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinRequest r = editor("eve");
        r.epoch = c.epoch;
        r.seq = c.seq;
        CollabSession s = room->join(r);
        const json welcome = json::parse(s.welcome);
        EXPECT_EQ(welcome.at("mode"), c.mode);
        EXPECT_EQ(welcome.at("seq"), 4100);
        EXPECT_EQ(welcome.at("epoch"), epoch);
        EXPECT_EQ(welcome.at("base_version"), 7);
        if (std::string_view(c.mode) == "delta") {
            EXPECT_FALSE(welcome.contains("state"));
            ASSERT_EQ(welcome.at("ops").size(), c.ops);
            // An up to date client gets an empty list, which has no last element to look at.
            if (c.ops > 0) {
                EXPECT_EQ(welcome.at("ops").back().at("seq"), 4100);
                EXPECT_EQ(welcome.at("ops").back().at("user"), "ann");
                EXPECT_EQ(welcome.at("ops").back().at("client"), ann.client);
            }
        } else {
            EXPECT_EQ(welcome.at("state"), draft_state_json(room->draft()));
            EXPECT_FALSE(welcome.contains("ops"));
        }
        room->leave(s);
    }
}

// Ops that overwrote one field with large values outweigh the draft by far:
// a client that missed all of them takes the draft, not megabytes of ops
// built under the room's lock; one that missed a single op still catches up.
TEST_F(RoomTest, ACatchUpHeavierThanTheDraftIsTheDraft) {
    CollabSession ann = room->join(editor("ann"));
    const std::uint64_t before = room->seq();
    // Twelve ops of 500 KiB each make almost 6 MiB of log, while the draft keeps just the last
    // value. The letter changes with each pass, so each op really changes the field.
    for (int i = 0; i < 12; ++i) {
        json entries = json::array();
        entries.push_back(
            {{"op", {{"t", "node_set"}, {"id", "d"}, {"set", {{"note", std::string(500 * 1024, 'a' + i)}}}}}});
        room->handle_ops(ann, ops_message(entries));
    }
    const struct {
        // From `before` a delta would carry all twelve values, far more than the draft itself.
        // From one below the current seq it carries the last op alone, about the size of the
        // draft, and stays a delta.
        std::uint64_t seq;
        const char* mode;
    } cases[] = {{before, "full"}, {room->seq() - 1, "delta"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        JoinRequest r = editor("eve");
        r.epoch = room->epoch();
        r.seq = c.seq;
        CollabSession s = room->join(r);
        EXPECT_EQ(json::parse(s.welcome).at("mode"), c.mode);
        room->leave(s);
    }
}

// The epoch of a room that saved three changes of ann's to `dir`; `then`
// runs before the room ends.
std::string saved_after_three(const test_support::DataDir& dir,
                              const std::function<void(CollabRoom&, CollabSession&)>& then = {}) {
    auto saved = DraftStore::load(dir.path(), doc_of(kLiveFlow), 7);
    CollabSession ann = saved->join(editor("ann"));
    move_d(*saved, ann, 3);
    // The file must hold seq 3 before `then` runs, since one caller reads it there as the state to
    // go back to.
    saved->flush_saves();
    if (then) then(*saved, ann);
    // The epoch is copied out before the room ends. A session owns a share of its room, so the
    // room goes when both `saved` and `ann` do, at this return.
    return saved->epoch();
}

TEST_F(RoomTest, AfterARestartTheSavedSeqIsDeltaAndOlderIsFull) {
    test_support::DataDir dir;
    const std::string epoch = saved_after_three(dir);
    auto restarted = DraftStore::load(dir.path(), doc_of(kLiveFlow), 7);
    // The file holds the draft but not the op log. A client at 3 has missed nothing, so an empty
    // delta will do; one at 2 needs change 3, which the new room can no longer give as an op.
    for (const auto& [seq, mode] : std::vector<std::pair<std::uint64_t, const char*>>{{3, "delta"}, {2, "full"}}) {
        JoinRequest r = editor("ann");
        r.epoch = epoch;
        r.seq = seq;
        EXPECT_EQ(json::parse(restarted->join(r).welcome).at("mode"), mode) << seq;
    }
}

// The file lags the changes clients saw when the service ends before its
// save (a crash, a write that failed). A client that saw a lost change holds
// a number no later change gets and takes the whole draft; one that saw
// exactly the file catches up by delta in the same epoch.
TEST_F(RoomTest, AfterARestartFromAStaleFileOnlyTheFilesSeqCatchesUpByDelta) {
    test_support::DataDir dir;
    // The first three changes are in the file. The callback makes two more, seq 4 and 5, lets them
    // be saved, and then puts the text from seq 3 back.
    const std::string epoch = saved_after_three(dir, [&dir](CollabRoom& saved, CollabSession& ann) {
        const std::string at_three = test_support::file_text(dir.draft_file());
        // Seen by ann, then lost with the file written back as it stood.
        saved.handle_ops(ann, ops_message(json::array({{{"op", {{"t", "node_del"}, {"id", "c"}}}}})));
        move_d(saved, ann, 1);
        EXPECT_EQ(saved.seq(), 5u);
        // No save may be pending when the old text is put back, or the save task could write seq 5
        // over it.
        saved.flush_saves();
        test_support::put_file(dir.draft_file(), at_three);
    });
    auto restarted = DraftStore::load(dir.path(), doc_of(kLiveFlow), 7);
    CollabSession bob = restarted->join(editor("bob"));
    move_d(*restarted, bob, 2);
    struct Case {
        std::uint64_t seq;
        const char* mode;
        std::size_t ops;
    };
    // The new room does not number from 4 again, or ann at 5 would seem up to date after bob's two
    // changes. The numbers 4 and 5 stand for lost changes and get the full state; 3 is what the
    // file held, so it gets bob's two ops.
    for (const auto& c : std::vector<Case>{{5, "full", 0}, {4, "full", 0}, {3, "delta", 2}, {2, "full", 0}}) {
        JoinRequest r = editor("ann");
        r.epoch = epoch;
        r.seq = c.seq;
        const json welcome = json::parse(restarted->join(r).welcome);
        EXPECT_EQ(welcome.at("mode"), c.mode) << c.seq;
        EXPECT_EQ(welcome.at("epoch"), epoch);
        if (welcome.contains("ops")) EXPECT_EQ(welcome.at("ops").size(), c.ops) << c.seq;
        if (welcome.contains("state")) EXPECT_EQ(welcome.at("state"), draft_state_json(restarted->draft()));
    }
    // A client of the restarted room keeps catching up by delta.
    JoinRequest since = editor("bob");
    since.epoch = restarted->epoch();
    // One below the room's seq, so the delta holds bob's second move alone.
    since.seq = restarted->seq() - 1;
    const json welcome = json::parse(restarted->join(since).welcome);
    EXPECT_EQ(welcome.at("mode"), "delta");
    EXPECT_EQ(welcome.at("ops").size(), 1u);
}

// A restarted room that ends before its first save (a crash, a disk that
// refuses the writes) must not let the next start give its lost changes'
// numbers to other changes: a client that saw those changes takes the
// whole draft, however many changes the next room made.
TEST_F(RoomTest, ASecondRestartNeverGivesALostChangesNumberAgain) {
    struct Case {
        int lost;
        int later;
    };
    // With as many later changes as lost ones, reused numbers would make ann look up to date; with
    // more, she would look merely behind and get a delta on top of changes nobody else has. With
    // none, her number must still not be taken for the file's.
    for (const auto& c : std::vector<Case>{{1, 0}, {1, 1}, {1, 2}, {3, 3}, {3, 5}}) {
        SCOPED_TRACE(testing::Message() << c.lost << " lost, " << c.later << " later");
        test_support::DataDir dir;
        const std::string epoch = saved_after_three(dir);
        // Kept outside the block because the second room and ann's session, which shares ownership
        // of it, must both be gone before the third room loads the file.
        std::uint64_t seen = 0;
        {
            auto second = DraftStore::load(dir.path(), doc_of(kLiveFlow), 7);
            // Read after the load and before any change, so whatever the load itself wrote is kept
            // when the text is put back, and just ann's later changes are lost.
            const std::string at_start = test_support::file_text(dir.draft_file());
            JoinRequest back = editor("ann");
            back.epoch = epoch;
            back.seq = 3;
            CollabSession ann = second->join(back);
            // Ann holds exactly what the file held, so she goes on in the same epoch. That makes
            // `seen` a number the third room could confuse with its own.
            ASSERT_EQ(json::parse(ann.welcome).at("mode"), "delta");
            move_d(*second, ann, c.lost);
            seen = second->seq();
            second->flush_saves();
            test_support::put_file(dir.draft_file(), at_start);
        }
        auto third = DraftStore::load(dir.path(), doc_of(kLiveFlow), 7);
        CollabSession bob = third->join(editor("bob"));
        for (int i = 0; i < c.later; ++i)
            third->handle_ops(
                bob, ops_message(json::array({{{"op", {{"t", "node_set"}, {"id", "a"}, {"set", {{"y", i}}}}}}})));
        JoinRequest again = editor("ann");
        again.epoch = epoch;
        again.seq = seen;
        const json welcome = json::parse(third->join(again).welcome);
        EXPECT_EQ(welcome.at("mode"), "full");
        // The full state must be the third room's draft, with bob's changes and without the lost
        // ones.
        if (welcome.contains("state")) EXPECT_EQ(welcome.at("state"), draft_state_json(third->draft()));
    }
}

// A change id is remembered as long as its op is in the log. The first change takes seq 1 and 8
// batches of 512 bring the seq to 4097; the log holds 4096 ops, so seq 1 and its id have just
// dropped out.
TEST_F(RoomTest, ForgottenChangeIdsApplyAgainOnceOutOfTheLog) {
    CollabSession ann = room->join(editor("ann"));
    const json first = {{"cid", "first"}, {"op", {{"t", "node_set"}, {"id", "d"}, {"set", {{"y", 1}}}}}};
    room->handle_ops(ann, ops_message(json::array({first})));
    for (int batch = 0; batch < 8; ++batch) {
        json entries = json::array();
        for (int i = 0; i < 512 && batch * 512 + i < 4096; ++i)
            entries.push_back({{"op", {{"t", "node_set"}, {"id", "d"}, {"set", {{"x", i}}}}}});
        // 512 is over the message limit: hand the items to the batch step directly.
        std::vector<OpsItem> items;
        // The parse result is used unchecked, as each op was built a few lines up in a form that
        // reads. These items have no change id and cannot push out or match the one under test.
        for (const auto& e : entries) items.push_back(OpsItem{std::nullopt, *Op::from_value(e.at("op"))});
        room->apply_op(ann.client, ann.name, std::nullopt, std::move(items));
    }
    ASSERT_EQ(room->seq(), 4097u);
    EXPECT_EQ(room->ops_after(0).size(), 4096u);
    // Asking from 0 gives what is left and no error: the oldest is now seq 2.
    EXPECT_EQ(room->ops_after(0).front().at("seq"), 2);
    EXPECT_TRUE(room->ops_after(4097).empty());
    room->handle_ops(ann, ops_message(json::array({first})));
    EXPECT_EQ(room->seq(), 4098u) << "the change id was forgotten with its op";
}

// The slow session has 1100 ops messages waiting besides ann's "joined" and the first "authors",
// more than the 1024 the channel keeps. The gap is answered by one "state", after which the
// messages still held follow.
TEST_F(RoomTest, ALaggingConnectionGetsTheFullState) {
    CollabSession slow = room->join(editor("slow"));
    CollabSession ann = room->join(editor("ann"));
    move_d(*room, ann, 1100);
    std::vector<json> got = drain(slow);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].at("type"), "state");
    EXPECT_EQ(got[0].at("seq"), 1100);
    EXPECT_EQ(got[0].at("state"), draft_state_json(room->draft()));
    // The state is built when it is asked for, at seq 1100, so it already includes the ops that
    // come after it; the last of them carries the same number.
    EXPECT_EQ(got.back().at("ops").at(0).at("seq"), 1100);

    CollabSession keeps_up = room->join(editor("bob"));
    move_d(*room, ann, 1000);
    got = drain(keeps_up);
    // Bob is not told of his own join, and ann is already an author, so his queue holds the 1000
    // ops messages and nothing else.
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got[0].at("type"), "ops") << "within the channel's 1024 messages nothing is lost";
}

TEST_F(RoomTest, FallingBehindWhatTheLogOrTheChannelMayHoldInBytesGivesTheFullState) {
    CollabSession slow = room->join(editor("slow"));
    CollabSession ann = room->join(editor("ann"));
    // Eight ops just under the fields limit make a message of almost 4 MiB, and the draft stays small as each
    // overwrites the same field: 20 messages (160 ops) are past both 64 MiB bounds and far within both counts.
    const std::string pad(kMaxOpFieldsBytes - 64, 'p');
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<OpsItem> items;
        // The ops are built directly, so they do not pass through the reader of an "ops" message.
        for (int i = 0; i < 8; ++i) items.push_back(OpsItem{std::nullopt, Op{NodeSet{"d", json{{"note", pad}}, {}}}});
        room->apply_op(ann.client, ann.name, std::nullopt, std::move(items));
    }
    ASSERT_EQ(room->seq(), 160u);

    // Uses the one at a time call here instead of `deliver`, to show that it puts the state in
    // place of the lost messages too, and does so once.
    const CollabSession::Next first = slow.next();
    ASSERT_TRUE(first.text.has_value());
    const json state = json::parse(*first.text);
    EXPECT_EQ(state.at("type"), "state");
    EXPECT_EQ(state.at("seq"), 160);
    EXPECT_EQ(state.at("state"), draft_state_json(room->draft()));
    const CollabSession::Next then = slow.next();
    ASSERT_TRUE(then.text.has_value());
    EXPECT_EQ(json::parse(*then.text).at("type"), "ops") << "then the oldest message still held";

    // From 0 the ops needed are no longer all in the log. From 157 there are three, about 1.5 MiB
    // together. That is more than the draft's own half MiB and still a delta, so a catch-up may be
    // somewhat heavier than the draft.
    for (const auto& [seq, mode] : std::vector<std::pair<std::uint64_t, const char*>>{{0, "full"}, {157, "delta"}}) {
        JoinRequest r = editor("eve");
        r.epoch = room->epoch();
        r.seq = seq;
        EXPECT_EQ(json::parse(room->join(r).welcome).at("mode"), mode) << seq;
    }
}

TEST_F(RoomTest, PresenceIsRateLimitedCleanedAndRelayed) {
    CollabSession ann = room->join(editor("ann"));
    CollabSession bob = room->join(editor("bob"));
    drain(ann);
    const auto t0 = std::chrono::steady_clock::now();
    const json where = {{"type", "presence"}, {"cursor", {{"x", 1.5}, {"y", 2}}}, {"flow", "main"}};
    // The time is passed in and held still, so the limiter cannot refill between calls however
    // slowly the test runs. Thirty get through at one instant, and 17 ms later there is room for
    // one more.
    for (int i = 0; i < 31; ++i) room->presence(bob, where, t0);
    EXPECT_EQ(drain(ann).size(), 30u) << "the 31st in one instant is dropped";
    room->presence(bob, where, t0 + std::chrono::milliseconds(17));
    EXPECT_EQ(drain(ann).size(), 1u);
    EXPECT_TRUE(drain(bob).empty()) << "never echoed to the sender";

    // Each member is bad in its own way: a cursor too far out, a selection that is not an object,
    // an empty id, a flow name of 129 bytes and a zoom of 0. The message is still relayed, with
    // null or empty lists in their place. Five seconds on, the limiter has room again.
    const json messy = {
        {"type", "presence"}, {"cursor", {{"x", 1e9}, {"y", 0}}}, {"selection", "a"},
        {"editing", ""},      {"flow", std::string(129, 'f')},    {"view", {{"x", 0}, {"y", 0}, {"zoom", 0}}}};
    room->presence(bob, messy, t0 + std::chrono::seconds(5));
    const auto got = drain(ann);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json::parse(R"({"type":"presence","client":2,"cursor":null,"selection":{"nodes":[],"edges":[]},)"
                                  R"("editing":null,"flow":null,"view":null})"));

    // List entries are dropped one by one, so "a" stays while the number and the long id go. The
    // message has no `type`: the room does not look for it here.
    const json fine = {{"selection", {{"nodes", {"a", 5, std::string(129, 'n')}}}},
                       {"view", {{"x", -3}, {"y", 4.5}, {"zoom", 0.5}}},
                       {"editing", "a"}};
    room->presence(bob, fine, t0 + std::chrono::seconds(6));
    // A newcomer's welcome lists the others in order of client id, ann at 0 and bob at 1, which
    // shows that the presence was stored and not just relayed.
    const json stored = json::parse(room->join(editor("cy")).welcome).at("peers").at(1);
    EXPECT_EQ(stored.at("selection"), json::parse(R"({"nodes":["a"],"edges":[]})"));
    EXPECT_EQ(stored.at("view"), json::parse(R"({"x":-3,"y":4.5,"zoom":0.5})"));
    EXPECT_EQ(stored.at("editing"), "a");
    EXPECT_EQ(stored.at("cursor"), nullptr);
}

TEST_F(RoomTest, ColoursFollowTheNameHashAndAvoidTakenOnes) {
    const std::string name = "line-lead";
    const std::uint64_t h = fnv1a_64(name);
    // Fixed values pin the hash itself; a change to it would give people other colours.
    EXPECT_EQ(fnv1a_64(""), 14695981039346656037ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    CollabSession first = room->join(editor(name));
    const json you = json::parse(first.welcome).at("you");
    EXPECT_EQ(you.at("color"), collab_palette[h % 12]);
    // The same name gets the same colour again although it is taken, so two tabs of one person
    // look alike.
    CollabSession second_tab = room->join(editor(name));
    EXPECT_EQ(json::parse(second_tab.welcome).at("you").at("color"), collab_palette[h % 12]);

    // Someone else whose hash lands on the same colour gets the next free one.
    std::string other;
    // Tries p0, p1 and so on until a name falls on the same one of the 12 colours. With that
    // colour held by another name, the search moves one place on, modulo 12.
    for (int i = 0; other.empty(); ++i) {
        const std::string candidate = "p" + std::to_string(i);
        if (fnv1a_64(candidate) % 12 == h % 12) other = candidate;
    }
    EXPECT_EQ(json::parse(room->join(editor(other)).welcome).at("you").at("color"), collab_palette[(h + 1) % 12]);

    // Every colour taken: the hash's own.
    auto full = DraftStore::load(std::nullopt, doc_of(kLiveFlow), 1);
    std::vector<CollabSession> sessions;
    for (int i = 0; sessions.size() < 12; ++i) {
        sessions.push_back(full->join(editor("u" + std::to_string(i))));
    }
    std::set<std::string> used;
    for (const auto& s : sessions) used.insert(json::parse(s.welcome).at("you").at("color"));
    // Twelve different names must take twelve different colours, whatever their hashes, before the
    // case with none free can be tested.
    ASSERT_EQ(used.size(), 12u);
    EXPECT_EQ(json::parse(full->join(editor(name)).welcome).at("you").at("color"), collab_palette[h % 12]);
}

// The second to join gets client id 2. An operator may look but not edit, so the welcome says
// read-only for reason "role" and names no environment.
TEST_F(RoomTest, JoinLeaveAndWelcomeMembers) {
    CollabSession ann = room->join(editor("ann"));
    JoinRequest v = editor("vic", iam::Role::Operator);
    v.email = "vic@plant";
    CollabSession vic = room->join(v);
    const json welcome = json::parse(vic.welcome);
    EXPECT_EQ(welcome.at("client"), 2);
    EXPECT_EQ(welcome.at("readonly"), true);
    EXPECT_EQ(welcome.at("reason"), "role");
    EXPECT_EQ(welcome.at("environment"), nullptr);
    EXPECT_EQ(welcome.at("you").at("email"), "vic@plant");
    EXPECT_EQ(welcome.at("you").at("role"), "operator");
    ASSERT_EQ(welcome.at("peers").size(), 1u);
    EXPECT_EQ(welcome.at("peers").at(0).at("name"), "ann");
    const auto joined = drain(ann);
    ASSERT_EQ(joined.size(), 1u);
    // The others are told exactly what the newcomer is told about itself, so both sides show the
    // same peer.
    EXPECT_EQ(joined[0], (json{{"type", "joined"}, {"peer", welcome.at("you")}}));
    EXPECT_TRUE(drain(vic).empty()) << "the newcomer is not told of itself";
    room->leave(vic);
    EXPECT_EQ(drain(ann), (std::vector<json>{json{{"type", "left"}, {"client", 2}}}));
    // The session object outlives its place in the room; the call must find no such peer and send
    // nothing.
    room->presence(vic, json::object());
    EXPECT_TRUE(drain(ann).empty()) << "presence of a client that left is ignored";
}

// A reset replaces the draft, the epoch, the authors and the log but not the connections. The seq
// goes on instead of starting over: two moves gave 1 and 2, and the reset takes 3.
TEST_F(RoomTest, ResetKeepsPeersAndStartsANewEpoch) {
    CollabSession ann = room->join(editor("ann"));
    move_d(*room, ann, 2);
    room->presence(ann, json{{"flow", "main"}});
    const std::string old_epoch = room->epoch();
    drain(ann);
    room->reset(doc_of(R"({"flows":[{"id":"f","name":"F"}],"nodes":[],"edges":[]})"), 9, "ann", "discard");
    const auto got = drain(ann);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("type"), "reset");
    EXPECT_EQ(got[0].at("by"), "ann");
    EXPECT_EQ(got[0].at("reason"), "discard");
    EXPECT_EQ(got[0].at("seq"), 3);
    EXPECT_EQ(got[0].at("base_version"), 9);
    EXPECT_EQ(got[0].at("authors"), json::array());
    EXPECT_NE(got[0].at("epoch"), old_epoch);
    EXPECT_EQ(got[0].at("epoch"), room->epoch());
    // The old ops do not fit the new draft, so nobody may catch up through them.
    EXPECT_TRUE(room->ops_after(0).empty());
    const json peers = json::parse(room->join(editor("bob")).welcome).at("peers");
    EXPECT_EQ(peers.at(0).at("flow"), "main") << "peers and their presence stay";
}

// Live versions made outside the room move the base version and clear the authors, but are
// announced once each. While the shared draft deploys they are held back, since one of them may be
// the draft's own.
TEST_F(RoomTest, DeploysByOtherRoutesMoveTheBaseVersion) {
    CollabSession ann = room->join(editor("ann"));
    move_d(*room, ann, 1);
    drain(ann);
    release::versions::VersionMeta meta;
    meta.actor = "ci";
    meta.message = "nightly";
    meta.kind = release::versions::VersionKind::promotion;
    meta.co_authors = {"bob"};
    room->note_live_deploy(8, meta);
    auto got = drain(ann);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("via"), "external");
    EXPECT_EQ(got[0].at("kind"), "promotion");
    EXPECT_EQ(got[0].at("actor"), "ci");
    EXPECT_EQ(got[0].at("co_authors"), json::array({"bob"}));
    EXPECT_EQ(room->base_version(), 8u);
    EXPECT_TRUE(room->snapshot().authors.empty());

    room->note_live_deploy(8, std::nullopt);
    EXPECT_TRUE(drain(ann).empty()) << "a version already seen changes nothing";
    // Without the version's details the announcement falls back to an unknown actor, a plain
    // deploy and no message.
    room->note_live_deploy(9, std::nullopt);
    got = drain(ann);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("actor"), "unknown");
    EXPECT_EQ(got[0].at("kind"), "deploy");
    EXPECT_EQ(got[0].at("message"), nullptr);

    auto start = room->begin_draft_deploy();
    ASSERT_TRUE(start.has_value());
    EXPECT_FALSE(room->begin_draft_deploy().has_value()) << "one shared-draft deploy at a time";
    // This is how the draft's own version may show up before its deploy is finished; announcing it
    // here would report version 10 twice.
    room->note_live_deploy(10, std::nullopt);
    EXPECT_TRUE(drain(ann).empty()) << "skipped while the shared draft deploys";
    room->finish_draft_deploy(*start, 10, "ann", std::nullopt, {});
    got = drain(ann);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("via"), "collab");
    EXPECT_EQ(room->base_version(), 10u);
}

// A version another route makes live while the shared draft deploys is
// announced once that deploy ends, unless the draft's own is newer.
TEST(RoomDeploy, AnotherRoutesDeployDuringTheDraftDeployIsAnnouncedAfterIt) {
    // The newest version seen during the deploy is kept and compared when it ends. With 8 and 9
    // seen and the draft at 9, nothing is newer, so just 9 is announced; with 10 seen, 9 comes
    // first and then 10. When the draft's deploy fails, the 8 that was held back is announced
    // alone.
    const struct {
        const char* name;
        std::vector<std::uint64_t> live_meanwhile;  // the draft's own included, as the watcher sees it
        std::optional<std::uint64_t> draft_version;
        std::vector<std::pair<std::uint64_t, std::string>> announced;  // version, via
        std::uint64_t base;
    } cases[] = {
        {"the draft's deploy fails", {8}, std::nullopt, {{8, "external"}}, 8},
        {"the draft's deploy is newer", {8, 9}, 9, {{9, "collab"}}, 9},
        {"another lands after the draft's", {9, 10}, 9, {{9, "collab"}, {10, "external"}}, 10},
        {"nothing else", {9}, 9, {{9, "collab"}}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = DraftStore::load(std::nullopt, doc_of(kLiveFlow), 7);
        CollabSession ann = fresh->join(editor("ann"));
        drain(ann);
        auto start = fresh->begin_draft_deploy();
        ASSERT_TRUE(start.has_value());
        for (const auto version : c.live_meanwhile) fresh->note_live_deploy(version, std::nullopt);
        EXPECT_TRUE(drain(ann).empty()) << "nothing is announced while the draft deploys";
        // No version means the deploy failed: there is no "collab" message then, and what was held
        // back still has to go out.
        fresh->finish_draft_deploy(*start, c.draft_version, "ann", std::nullopt, {});
        std::vector<std::pair<std::uint64_t, std::string>> announced;
        for (const auto& message : drain(ann))
            announced.emplace_back(message.at("version").get<std::uint64_t>(), message.at("via").get<std::string>());
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(fresh->base_version(), c.base);
    }
}

// Editors that apply every broadcast op to their own copy of the draft end
// with the room's draft, whatever they send and however their batches
// interleave; the file then holds the same draft.
TEST(RoomConvergence, RandomEditorsEndWithTheSameDraftEverywhere) {
    test_support::DataDir dir;
    const auto live = doc_of(kLiveFlow);
    auto room = DraftStore::load(dir.path(), live, 1);
    constexpr int kEditors = 4;
    constexpr int kBatches = 40;

    std::vector<CollabSession> sessions;
    std::vector<Draft> replicas;
    for (int i = 0; i < kEditors; ++i) {
        sessions.push_back(room->join(editor("editor-" + std::to_string(i))));
        // Each replica starts from the same document as the room and its session joins before any
        // edit, so the broadcasts alone must be enough to follow the draft.
        replicas.push_back(draft_flow_value(live));
    }
    auto apply_broadcasts = [](CollabSession& s, Draft& replica) {
        for (const json& m : drain(s)) {
            // At most 160 ops messages, one per batch, plus a few "joined" and "authors" are sent,
            // well within the channel. A "state" would hide a replica that had drifted apart.
            ASSERT_NE(m.at("type"), "state") << "no replica may fall behind in this test";
            if (m.at("type") != "ops") continue;
            for (const auto& entry : m.at("ops")) {
                auto op = Op::from_value(entry.at("op"));
                ASSERT_TRUE(op.has_value());
                // The room relays what it has applied, in the order it applied it, so a replica in
                // step with it must be able to apply each one too. A refusal here means the two
                // already differ.
                EXPECT_EQ(replica.apply(*op).kind, ApplyOutcome::Kind::applied) << entry.dump();
            }
        }
    };
    auto random_op = [](std::mt19937& rng) {
        // The ids are few on purpose: editors keep adding what exists, deleting what is gone and
        // closing cycles, so refused and empty changes are mixed in with the applied ones.
        const std::vector<std::string> ids = {"a", "b", "c", "d", "n1", "n2", "n3"};
        const std::vector<std::string> flows = {"main", "f2", "f3"};
        auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
        switch (rng() % 9) {
            case 0: return json{{"t", "node_add"}, {"node", {{"id", pick(ids)}, {"type", "t"}, {"v", rng() % 5}}}};
            case 1: return json{{"t", "node_add"}, {"node", {{"id", pick(ids)}, {"type", "t"}, {"flow", pick(flows)}}}};
            case 2: return json{{"t", "node_set"}, {"id", pick(ids)}, {"set", {{"x", rng() % 100}}}, {"unset", {"v"}}};
            case 3: return json{{"t", "node_set"}, {"id", pick(ids)}, {"set", {{"flow", pick(flows)}}}};
            case 4: return json{{"t", "node_del"}, {"id", pick(ids)}};
            case 5:
                return json{
                    {"t", "edge_add"},
                    {"edge", {{"id", "e" + std::to_string(rng() % 6)}, {"from", pick(ids)}, {"to", pick(ids)}}}};
            case 6: return json{{"t", "edge_del"}, {"id", "e" + std::to_string(rng() % 6)}};
            case 7: return json{{"t", "flow_add"}, {"flow", {{"id", pick(flows)}}}};
            default: return json{{"t", "flow_del"}, {"id", pick(flows)}};
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kEditors; ++i) {
        // `i` is copied because the loop goes on changing it. Each thread uses its own session and
        // replica, and both vectors are complete by now, so the room is the one thing the threads
        // share.
        threads.emplace_back([&, i] {
            // Fixed seeds make each editor send the same ops on every run; how the batches
            // interleave still varies.
            std::mt19937 rng(1000 + i);
            for (int b = 0; b < kBatches; ++b) {
                json entries = json::array();
                const int n = 1 + static_cast<int>(rng() % 6);
                for (int k = 0; k < n; ++k)
                    entries.push_back({{"cid", std::to_string(i) + ":" + std::to_string(b) + ":" + std::to_string(k)},
                                       {"op", random_op(rng)}});
                room->handle_ops(sessions[i], ops_message(entries));
                apply_broadcasts(sessions[i], replicas[i]);
            }
        });
    }
    for (auto& t : threads) t.join();
    const Draft final_draft = room->draft();
    EXPECT_GT(room->seq(), 0u);
    for (int i = 0; i < kEditors; ++i) {
        SCOPED_TRACE(i);
        // Others may have edited after this editor's last drain, so the rest is applied once all
        // threads have ended.
        apply_broadcasts(sessions[i], replicas[i]);
        EXPECT_EQ(replicas[i].to_flow_doc().to_json_text(), final_draft.to_flow_doc().to_json_text());
        EXPECT_EQ(replicas[i], final_draft);
    }
    // The save task runs behind the edits; without this wait the file could still hold an earlier
    // seq.
    room->flush_saves();
    auto file = read_draft_file(test_support::file_text(dir.draft_file()));
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->draft, final_draft);
    EXPECT_EQ(file->seq, room->seq());
    EXPECT_EQ(file->authors.size(), static_cast<std::size_t>(kEditors));
}

}  // namespace
}  // namespace kelm::collab
