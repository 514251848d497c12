// Replaying one dead letter into the real engine: where the record enters
// and what it carries, the refusals that change nothing, the wait and what
// the letter turns into when the record settles, and two replays of one
// letter at once.
#include "engine/dead_letters/replay.hpp"

#include <gtest/gtest.h>

#include "engine/dead_letters/dead_letters_test_support.hpp"

namespace kelm::pipeline::dead_letters {
namespace {

using namespace testing;
using nlohmann::json;
using store::DeadLetterError;

// The key the pipelines of these tests are installed under. A letter parked again by a failed
// replay carries it as its pipeline.
constexpr const char* kRoute = "webhook:orders";

// first -> second, each a recorder that ends the record done.
struct TwoNodes {
    // The recorders are held here as well as behind the installed behaviours, so a test can still
    // read what each node saw after the engine has the pipelines.
    std::shared_ptr<Recorder> first = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> second = std::make_shared<Recorder>();

    executor::PipelineMap pipelines() const {
        PipelineBuilder b;
        b.key(kRoute);
        b.node("first", first->behaviour());
        b.node("second", second->behaviour());
        b.wire("first", "out", {"second"});
        return {{kRoute, b.build()}};
    }
};

// The replay mark: the letter's id and a start time to the second.
void expect_replay_mark(const json& record, std::int64_t id) {
    // An ASSERT in a helper leaves only the helper, and the calling test runs on. It is needed
    // because operator[] on a const json is undefined for a missing key.
    ASSERT_TRUE(record.contains("_replay")) << record.dump();
    const auto& mark = record["_replay"];
    // Two keys in all, and both are read below, so a further field in the mark fails the test.
    EXPECT_EQ(mark.size(), 2u);
    EXPECT_EQ(mark["dead_letter_id"], id);
    const auto at = mark["at"].get<std::string>();
    // Twenty characters is a UTC time in whole seconds, as in 2030-01-02T03:04:05Z: ten for the
    // date, one for the T, eight for the time and one for the Z. A fraction of a second would make
    // it longer.
    EXPECT_EQ(at.size(), 20u) << at;
    EXPECT_TRUE(at.ends_with("Z")) << at;
    EXPECT_TRUE(core::parse_rfc3339_strict(at)) << at;
}

// Works on a copy, so the caller's record keeps its mark. Erasing an absent key does nothing, but
// a record that is not an object throws.
json without_mark(json record) {
    record.erase("_replay");
    return record;
}

// The route's first node holds each record at `gate` until the test lets it
// on to `last`.
void install_held_route(PipelineExecutor& engine, const std::shared_ptr<Gate>& gate,
                        const std::shared_ptr<Recorder>& last) {
    PipelineBuilder b;
    b.key(kRoute);
    b.node("hold", gate->behaviour());
    b.node("last", last->behaviour());
    b.wire("hold", "out", {"last"});
    engine.install_pipelines({{kRoute, b.build()}});
}

// Follows a letter from parking through an optional edit to its replay, then checks the frame the
// node saw, the letter and the audit trail.
TEST_F(ReplayFixture, TheRecordEntersWhereTheTargetSaysMarkedAsAReplay) {
    struct Case {
        const char* name;
        std::optional<std::string> to;
        std::optional<std::string> node;
        bool with_origin;
        std::optional<json> edited_value;
        std::optional<json> edited_origin;
        // Also decides which recorder must stay empty.
        bool into_second;            // else the first node
        json record;                 // without the mark
        // None for the source cases even when the letter has a parked origin, because there the
        // origin itself enters as the record.
        std::optional<json> origin;  // the origin the frame carries in
        const char* label;
    };
    // The value already holds a `_replay` entry from before. The new mark must replace it, since
    // expect_replay_mark accepts only an object with this letter's id and a time.
    const json value = {{"n", 1}, {"_replay", "earlier"}};
    const json origin = {{"o", 1}};
    // "source, origin" edits the value to n = 2 and still expects {"o": 1}: a replay from the
    // source takes the parked origin and leaves the value aside. Only without an origin does the
    // value enter at the first node. A replay into a node takes the value as the record and
    // carries the origin beside it.
    const Case cases[] = {
        {"source, edited origin", std::nullopt, std::nullopt, true, json{{"n", 2}}, json{{"o", 2}}, false,
         json{{"o", 2}}, std::nullopt, "source"},
        {"source, origin", "source", std::nullopt, true, json{{"n", 2}}, std::nullopt, false, origin, std::nullopt,
         "source"},
        {"source, edited value without origin", std::nullopt, std::nullopt, false, json{{"n", 2}}, std::nullopt, false,
         json{{"n", 2}}, std::nullopt, "source"},
        {"source, value without origin", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, false,
         json{{"n", 1}}, std::nullopt, "source"},
        {"node named without to", std::nullopt, "second", true, std::nullopt, std::nullopt, true, json{{"n", 1}},
         origin, "node:second"},
        {"node of the letter", "node", std::nullopt, true, std::nullopt, std::nullopt, true, json{{"n", 1}}, origin,
         "node:second"},
        {"node, both edited", "node", "second", true, json{{"n", 2}}, json{{"o", 2}}, true, json{{"n", 2}},
         json{{"o", 2}}, "node:second"},
        {"node, no origin", "node", std::nullopt, false, std::nullopt, std::nullopt, true, json{{"n", 1}}, std::nullopt,
         "node:second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New recorders for each case, installed again under the same key, so the count of one
        // record below belongs to this case alone.
        TwoNodes nodes;
        engine_->install_pipelines(nodes.pipelines());
        auto parked = letter_of("m1", value);
        // This is what `to: "node"` without a name resolves to, and it differs from the first node
        // so that the two ways in can be told apart.
        parked.node_id = "second";
        if (c.with_origin) parked.origin = origin;
        const auto id = park(parked);
        if (c.edited_value || c.edited_origin) {
            // The edit leaves its own entry in the audit trail, which is taken off again before
            // the trail is compared.
            ASSERT_TRUE(letters().edit(operator_actor(), id, c.edited_value, c.edited_origin));
        }

        auto target = parse_replay_target(c.to, c.node);
        ASSERT_TRUE(target);
        // replay_now hands back the finished answer, so the checks after it need no polling.
        const auto outcome = replay_now(request(id, *target));
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->id, id);
        EXPECT_EQ(outcome->result, "done");
        EXPECT_EQ(outcome->error, std::nullopt);
        EXPECT_GT(outcome->invocation_id, 0u);
        EXPECT_EQ(outcome->target, c.label);

        // The first node is wired to the second, but its recorder ends the record there. A replay
        // from the source is therefore seen by the first node only, and one into the second never
        // passes the first.
        const auto seen = (c.into_second ? nodes.second : nodes.first)->seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE((c.into_second ? nodes.first : nodes.second)->seen().empty());
        expect_replay_mark(seen[0].value, id);
        EXPECT_EQ(without_mark(seen[0].value), c.record);
        // Without a parked origin to carry, the engine keeps the record as
        // it entered.
        EXPECT_EQ(seen[0].origin, c.origin ? c.origin : std::optional(seen[0].value));
        // The frame itself names the letter, apart from the mark inside the record.
        EXPECT_EQ(seen[0].replay_of, id);
        // The replayed frame keeps the time of the parked one instead of taking the time of the
        // replay.
        EXPECT_EQ(seen[0].ts, parked.frame_ts);

        // Settled done within the wait: the outcome is on the letter before
        // the answer.
        const auto after = letter(id);
        EXPECT_EQ(after.status, "replayed");
        EXPECT_EQ(after.attempts, 1);
        EXPECT_EQ(after.last_result, "replayed");
        EXPECT_TRUE(after.resolved_at && after.last_attempt_at);
        auto trail = actions(id);
        // The trail runs from oldest to newest, so the entry of an edit made before the replay is
        // the first.
        if (c.edited_value || c.edited_origin) trail.erase(trail.begin());
        EXPECT_EQ(trail, (std::vector<std::string>{"replay_done", "replay"}));
        // A trail limited to one entry gives the newest, here `replay`, which was written after
        // `replay_done`.
        const auto entry = letters().audit_trail(id, 1).at(0);
        EXPECT_EQ(entry.actor, "ann");
        EXPECT_EQ(entry.via, "api");
        EXPECT_EQ(entry.detail, (json{{"target", c.label},
                                      {"result", "done"},
                                      {"error", nullptr},
                                      {"invocation_id", outcome->invocation_id}}));
        // A claim left behind would make the next replay of this letter answer that one is still
        // running.
        EXPECT_FALSE(claims_->held(id));
    }
}

// Each case makes its letter, replays it and compares the letter with its state just before the
// replay.
TEST_F(ReplayFixture, RefusalsAnswerTheirTextAndChangeNothing) {
    TwoNodes nodes;
    engine_->install_pipelines(nodes.pipelines());
    const ReplayTarget to_source{};
    // A node target without a name falls back to the letter's own node, which the cases below
    // leave empty or not deployed.
    const ReplayTarget to_own_node{ReplayTarget::Kind::Node, std::nullopt};
    struct Case {
        const char* name;
        // A function rather than an id, so that the letter is parked when its case runs and under
        // that case's trace.
        std::function<std::int64_t()> letter;
        ReplayTarget target;
        int status;
        std::string message;
    };
    // A blob of 300000 characters is long enough for the store to keep it truncated, and it is
    // refused for either target. The last case expects 'map1' because letter_of names that node,
    // while only `first` and `second` are installed.
    const Case cases[] = {
        {"no such letter", [] { return std::int64_t{424242}; }, to_source, 404, "dead letter not found"},
        {"discarded",
         [&] {
             const auto id = park(letter_of("m1"));
             EXPECT_TRUE(letters().discard(operator_actor(), id, std::nullopt));
             return id;
         },
         to_source, 409, "dead letter is already discarded; only open dead letters can be changed"},
        {"parked before node tracking",
         [&] {
             auto old = letter_of("m1");
             old.node_id.clear();
             return park(old);
         },
         to_own_node, 422, "this dead letter predates node tracking: name the node to replay into"},
        {"truncated value into its node",
         [&] {
             return park(letter_of("m1", json{{"blob", std::string(300000, 'x')}}));
         },
         ReplayTarget{ReplayTarget::Kind::Node, "second"}, 422,
         "the stored record was too large and is truncated: correct it (edit) before replaying"},
        {"truncated value from the source",
         [&] {
             return park(letter_of("m1", json{{"blob", std::string(300000, 'x')}}));
         },
         to_source, 422, "the stored record was too large and is truncated: correct it (edit) before replaying"},
        {"a list",
         [&] {
             return park(letter_of("m1", json::array({1, 2})));
         },
         to_source, 422, "the record is not a JSON object"},
        {"a document that does not read",
         [&] {
             const auto id = park(letter_of("m1"));
             // Written with plain SQL past the store's own operations, to leave text in the row
             // that does not parse as JSON.
             side().exec("UPDATE pipeline_dead_letters SET value_json = 'not json' WHERE id = " + std::to_string(id));
             return id;
         },
         ReplayTarget{ReplayTarget::Kind::Node, "second"}, 422, "the record is not a JSON object"},
        {"no route for its source any more",
         [&] {
             auto gone = letter_of("line:7");
             gone.pipeline = "webhook:removed";
             return park(gone);
         },
         to_source, 422, "no flow source serves 'webhook:line:7' any more: replay into a node instead"},
        {"a node no pipeline holds", [&] { return park(letter_of("m1")); },
         ReplayTarget{ReplayTarget::Kind::Node, "ghost"}, 422, "no deployed node 'ghost' to replay into"},
        {"its own node no longer deployed", [&] { return park(letter_of("m1")); }, to_own_node, 422,
         "no deployed node 'map1' to replay into"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = c.letter();
        // Empty for the id that no letter has, and the comparison below is then skipped.
        const auto before = letters().get_locked(id);
        const auto refused = replay_now(request(id, c.target));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().http_status(), c.status);
        EXPECT_EQ(refused.error().message(), c.message);
        if (before) {
            const auto after = letter(id);
            // Compared with the state before and not with `open`, since the discarded letter has a
            // status and a last result of its own.
            EXPECT_EQ(after.status, before->status);
            EXPECT_EQ(after.attempts, 0);
            EXPECT_EQ(after.last_attempt_at, before->last_attempt_at);
            EXPECT_EQ(after.last_result, before->last_result);
            // Other entries may stand, such as the one of the discard, but a refusal must not
            // leave a `replay` entry.
            for (const auto& action : actions(id)) EXPECT_NE(action, "replay");
        }
        // A refusal has to give the claim back too, or the letter could not be replayed once its
        // cause is mended.
        EXPECT_FALSE(claims_->held(id));
    }
    // The nodes are installed once for the whole table, so one look at the end covers all the
    // cases.
    EXPECT_TRUE(nodes.first->seen().empty());
    EXPECT_TRUE(nodes.second->seen().empty());
    // A refused frame settles retry as it is dropped; that is no replay.
    EXPECT_EQ(side().column("SELECT COUNT(*) FROM pipeline_dead_letters WHERE attempts > 0"),
              std::vector<std::string>{"0"});
}

TEST_F(ReplayFixture, ACorrectedTruncatedRecordGoesThrough) {
    TwoNodes nodes;
    engine_->install_pipelines(nodes.pipelines());
    const auto id = park(letter_of("m1", json{{"blob", std::string(300000, 'x')}}));
    const ReplayTarget into_second{ReplayTarget::Kind::Node, "second"};
    // The refusal must leave the letter open and unclaimed, as the edit and the second replay
    // below depend on both.
    ASSERT_FALSE(replay_now(request(id, into_second)));
    // Only the value is given, and replacing it is enough to lift the refusal for truncation.
    ASSERT_TRUE(letters().edit(operator_actor(), id, json{{"blob", "short"}}, std::nullopt));
    const auto outcome = replay_now(request(id, into_second));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, "done");
    ASSERT_EQ(nodes.second->seen().size(), 1u);
    EXPECT_EQ(without_mark(nodes.second->seen()[0].value), (json{{"blob", "short"}}));
}

TEST_F(ReplayFixture, AShutDownEngineRefusesTheRecord) {
    TwoNodes nodes;
    engine_->install_pipelines(nodes.pipelines());
    const auto id = park(letter_of("m1"));
    // The engine is closed after the letter is parked, so the refusal comes from handing over the
    // record and not from looking up the letter.
    ASSERT_TRUE(executor::testing::close_and_drain(*engine_));
    const auto refused = replay_now(request(id));
    ASSERT_FALSE(refused);
    // Compares the whole error, kind and text together.
    EXPECT_EQ(refused.error(), DeadLetterError::invalid("the pipeline executor is shut down"));
    EXPECT_EQ(letter(id).attempts, 0);
    EXPECT_EQ(letter(id).last_result, std::nullopt);
    EXPECT_FALSE(claims_->held(id));
}

TEST_F(ReplayFixture, AStorageTaskThatNeverRanIsAnInternalFailure) {
    TwoNodes nodes;
    engine_->install_pipelines(nodes.pipelines());
    const auto id = park(letter_of("m1"));
    // Makes the pool let tasks go unrun. The last owner of the Completion then disappears, its
    // destructor answers "the task was dropped before it ran", and storage_task_failed puts
    // "storage task failed: " in front.
    drop_tasks_ = true;
    const auto failed = replay_now(request(id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().http_status(), 500);
    EXPECT_EQ(failed.error().message(), "storage task failed: the task was dropped before it ran");
    // The failure must not keep the claim, or the second replay below would be a conflict.
    EXPECT_FALSE(claims_->held(id));
    EXPECT_TRUE(nodes.first->seen().empty());

    // The letter is untouched and replays once the pool runs again.
    drop_tasks_ = false;
    const auto outcome = replay_now(request(id));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, "done");
}

// Covers the path where the caller is answered first and the letter is resolved later, when the
// record settles.
TEST_F(ReplayFixture, ARecordStillRunningAnswersPendingAndResolvesTheLetterWhenItSettles) {
    auto gate = std::make_shared<Gate>();
    auto last = std::make_shared<Recorder>();
    install_held_route(*engine_, gate, last);
    const auto id = park(letter_of("m1"));

    // With a wait of zero and the gate still closed no verdict can arrive in time, so `pending`
    // does not depend on timing.
    const auto outcome = replay_now(request(id, {}, 0ms));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, "pending");
    EXPECT_EQ(outcome->error, std::nullopt);
    EXPECT_EQ(letter(id).status, "open");
    // The `replay` entry is written with the answer, so here it comes before `replay_done`. When
    // the record settles within the wait the two stand the other way round.
    EXPECT_EQ(actions(id), std::vector<std::string>{"replay"});
    EXPECT_EQ(letters().audit_trail(id, 1).at(0).detail["result"], "pending");
    // The claim outlives the answer: it belongs to the running record, and a further replay must
    // be refused until that settles.
    EXPECT_TRUE(claims_->held(id));

    // Makes sure the record really is held in the first node before the gate opens.
    ASSERT_TRUE(gate->wait_entered(1));
    gate->open = true;
    EXPECT_EQ(settled_status(id), "replayed");
    ASSERT_EQ(last->seen().size(), 1u);
    EXPECT_EQ(letter(id).attempts, 1);
    EXPECT_EQ(actions(id), (std::vector<std::string>{"replay", "replay_done"}));
    // The claim may be released a moment after the status shows, so this polls up to 1000 times
    // with a millisecond between tries.
    for (int i = 0; i < 1000 && claims_->held(id); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(claims_->held(id));
}

// Replays into a node that fails, once for good and once for now, and checks which letter is left
// open.
TEST_F(ReplayFixture, AFailingReplayAnswersItsVerdictAndLeavesTheLetterAsTheQueueShowsIt) {
    struct Case {
        const char* name;
        Behaviour node;
        const char* result;
        const char* error;
        const char* status;
        std::int64_t attempts;
        // Whether the failed record comes back as a new open letter that points to this one.
        bool parked_again;
    };
    // A final failure parks a new letter and turns the old one into `superseded`, with its
    // attempts still at 0. A retryable one parks nothing: the same letter stays open and counts
    // one attempt. The error text begins with the name of the node that failed.
    const Case cases[] = {
        {"fails for good again", executor::testing::fail_with("bad value"), "failed", "first: bad value", "superseded",
         0, true},
        {"fails for now", executor::testing::retry_with("busy"), "retry", "first: busy", "open", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBuilder b;
        b.key(kRoute);
        b.node("first", c.node);
        engine_->install_pipelines({{kRoute, b.build()}});
        const auto id = park(letter_of("m1"));

        const auto outcome = replay_now(request(id));
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->result, c.result);
        EXPECT_EQ(outcome->error, c.error);

        const auto after = letter(id);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(after.attempts, c.attempts);
        // `replay_of` links the new letter to the replayed one, so this finds only letters that
        // came out of this replay.
        const auto again = side().column(
            "SELECT id FROM pipeline_dead_letters WHERE replay_of = " + std::to_string(id) + " AND status = 'open'");
        if (c.parked_again) {
            // Has to stop here when the list is empty, because again[0] is read next.
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(after.last_result, "replay failed again: dead letter #" + again[0]);
            const auto next = letter(std::stoll(again[0]));
            EXPECT_EQ(next.node_id, "first");
            EXPECT_EQ(next.pipeline, kRoute);
            // The new letter's value still has the mark, and the mark names the letter that was
            // replayed.
            expect_replay_mark(*next.value, id);
        } else {
            EXPECT_TRUE(again.empty());
            // The bare text for a retryable verdict gives way to the error, here "replay failed:
            // first: busy".
            EXPECT_EQ(after.last_result, std::string("replay failed: ") + c.error);
        }
        const auto entry = letters().audit_trail(id, 1).at(0);
        EXPECT_EQ(entry.action, "replay");
        EXPECT_EQ(entry.detail["result"], c.result);
        EXPECT_EQ(entry.detail["error"], c.error);
        EXPECT_FALSE(claims_->held(id));
    }
}

// Holds the first replay inside the flow while a second one asks for the same letter.
TEST_F(ReplayFixture, TwoReplaysOfOneLetterPutTheRecordIntoTheFlowOnce) {
    auto gate = std::make_shared<Gate>();
    auto last = std::make_shared<Recorder>();
    install_held_route(*engine_, gate, last);
    const auto id = park(letter_of("m1"));

    // Started without waiting for its result, so that the second replay can run beside it.
    auto first = runtime_->start(replay(request(id)));
    // Once the record is in the node the first replay has the claim. Without this wait either of
    // the two could win it.
    ASSERT_TRUE(gate->wait_entered(1));
    const auto second = replay_now(request(id));
    ASSERT_FALSE(second);
    // The letter is still open at this point, so it is the claim and not the status that refuses
    // the second replay.
    EXPECT_EQ(second.error().kind, DeadLetterError::Kind::Conflict);
    EXPECT_EQ(second.error().http_status(), 409);
    EXPECT_EQ(second.error().message(), "dead letter is being replayed; wait for its outcome");

    // Opened only after the second answer, or the first replay could settle and the refusal would
    // have another text.
    gate->open = true;
    const auto done = first.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->result, "done");
    EXPECT_EQ(last->seen().size(), 1u);
    // Counted at the engine's entry, so a second record would show here even if it never reached
    // the last node.
    EXPECT_EQ(engine_->stats().enqueued.load(), 1u);
    EXPECT_EQ(actions(id), (std::vector<std::string>{"replay_done", "replay"}));

    // Once resolved, the letter is no longer open.
    const auto third = replay_now(request(id));
    ASSERT_FALSE(third);
    // The claim is free again, and now the status refuses. The conflict is built from the status
    // word alone, and its message is made around it.
    EXPECT_EQ(third.error(), DeadLetterError::conflict("replayed"));
    EXPECT_EQ(third.error().message(), "dead letter is already replayed; only open dead letters can be changed");
    // Still the one entry of the first replay, so the third put nothing into the flow.
    EXPECT_EQ(gate->entered.load(), 1);
}

// Calls replay_settled directly on parked letters, with no pipeline installed, to see what each
// verdict writes.
TEST_F(ReplayFixture, TheSettleBookkeepingCountsEachVerdict) {
    struct Case {
        core::AckOutcome verdict;
        const char* status;
        const char* last_result;
        bool resolved;
        std::vector<std::string> trail;
    };
    // Only a done verdict resolves the letter and leaves an audit entry. The other two keep it
    // open and differ just in the text of the last result.
    const Case cases[] = {
        {core::AckOutcome::Done, "replayed", "replayed", true, {"replay_done"}},
        {core::AckOutcome::Failed, "open", "replay failed", false, {}},
        {core::AckOutcome::Retry, "open", "replay failed, retryable", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_result);
        const auto id = park(letter_of("m1"));
        replay_settled(letters(), id, operator_actor(), c.verdict);
        const auto after = letter(id);
        EXPECT_EQ(after.status, c.status);
        // A done verdict counts as an attempt just as a failed one does.
        EXPECT_EQ(after.attempts, 1);
        EXPECT_EQ(after.last_result, c.last_result);
        EXPECT_EQ(after.resolved_at.has_value(), c.resolved);
        EXPECT_EQ(after.last_attempt_at.has_value(), true);
        EXPECT_EQ(actions(id), c.trail);

        // A letter that is no longer open is not touched again, but a done
        // verdict still leaves its audit entry.
        replay_settled(letters(), id, operator_actor(), core::AckOutcome::Failed);
        // After Done the letter is closed and the second call leaves its count at 1. After Failed
        // or Retry it is still open, and the count goes from 1 to 2.
        EXPECT_EQ(letter(id).attempts, c.verdict == core::AckOutcome::Done ? 1 : 2);
    }
}

TEST_F(ReplayFixture, TheResultBookkeepingNotesAnErrorOnlyOnAnOpenLetter) {
    const auto open_id = park(letter_of("m1"));
    // 50 characters past the 200 kept in the letter's last result, which then ends in an ellipsis.
    // The audit entry keeps all 250.
    const std::string long_error(250, 'e');
    // No record runs here: the target, the result and the invocation id 77 are only passed through
    // to the audit entry.
    record_replay_result(letters(), operator_actor(), "node:map1", "failed", long_error, open_id, 77);
    EXPECT_EQ(letter(open_id).last_result, "replay failed: " + std::string(200, 'e') + "…");
    const auto entry = letters().audit_trail(open_id, 1).at(0);
    EXPECT_EQ(entry.action, "replay");
    EXPECT_EQ(entry.dead_letter_id, open_id);
    EXPECT_EQ(entry.detail,
              (json{{"target", "node:map1"}, {"result", "failed"}, {"error", long_error}, {"invocation_id", 77}}));

    const auto closed_id = park(letter_of("m2"));
    ASSERT_TRUE(letters().discard(operator_actor(), closed_id, std::nullopt));
    record_replay_result(letters(), operator_actor(), "source", "retry", std::string("busy"), closed_id, 78);
    // The discard's own text stays, though the `replay` entry is still added to the trail.
    EXPECT_EQ(letter(closed_id).last_result, "discarded");
    EXPECT_EQ(actions(closed_id), (std::vector<std::string>{"discard", "replay"}));
}

TEST_F(ReplayFixture, AFailedOutcomeWriteIsLogged) {
    const auto id = park(letter_of("m1"));
    // The capture has to be in place before the failing write, as the log line is the only sign of
    // it the test can read.
    store::testing::LogCapture log(store::testing::kDlqLog);
    // Without its table the audit entry cannot be written, while the letter's own table still
    // takes the status change.
    side().exec("DROP TABLE pipeline_dead_letter_audit");
    // The failure must not come out as an exception, which would end the test here.
    replay_settled(letters(), id, operator_actor(), core::AckOutcome::Done);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("error: dead letter #" + std::to_string(id) +
                                           ": recording the replay outcome failed: "))
        << log.lines()[0];
    // The status change stands: the audit entry came after it.
    EXPECT_EQ(letter(id).status, "replayed");
}

// Compares the written text rather than parsed JSON, which would not show the order of the keys.
// An absent error is written as null and not left out.
TEST(ReplayOutcomeJson, KeysInOrderWithANullError) {
    EXPECT_EQ(core::write_json_text(ReplayOutcome{4, "pending", std::nullopt, 9, "source"}),
              R"({"id":4,"result":"pending","error":null,"invocation_id":9,"target":"source"})");
    EXPECT_EQ(core::write_json_text(ReplayOutcome{5, "failed", "x: bad", 10, "node:map1"}),
              R"({"id":5,"result":"failed","error":"x: bad","invocation_id":10,"target":"node:map1"})");
}

}  // namespace
}  // namespace kelm::pipeline::dead_letters
