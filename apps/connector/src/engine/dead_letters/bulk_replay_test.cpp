// Replaying the letters a bulk request selects, one after another, into the
// real engine.
#include "engine/dead_letters/bulk_replay.hpp"

#include <gtest/gtest.h>

#include "engine/dead_letters/dead_letters_test_support.hpp"

namespace kelm::pipeline::dead_letters {
namespace {

using namespace testing;
using nlohmann::json;
using store::DeadLetterError;

constexpr const char* kOrders = "webhook:orders";

// Fails a record that carries "bad" for good, ends any other done.
Behaviour fails_bad_records() {
    return [](records::Frame f, records::StepContext&) -> asio::awaitable<records::NodeOutcome> {
        if (f.value->contains("bad")) co_return records::outcome::Fail{"bad record", std::move(f.trace)};
        co_return records::outcome::Drop{std::move(f.trace)};
    };
}

class BulkReplay : public ReplayFixture {
protected:
    // The base fixture is set up first because the pipeline is installed into its engine. The
    // single node is named "first", which is why node errors in these tests begin with "first: ".
    void SetUp() override {
        ReplayFixture::SetUp();
        PipelineBuilder b;
        b.key(kOrders);
        b.node("first", fails_bad_records());
        engine_->install_pipelines({{kOrders, b.build()}});
    }

    // Builds a request the way a caller would, from the words `to` and `to_node`. The target is
    // parsed before `to` is moved into the request, where it is kept as sent for the audit entry.
    BulkReplayRequest bulk(store::DeadLetterQuery query, std::optional<std::string> to = std::nullopt,
                           std::optional<std::string> to_node = std::nullopt) {
        auto target = parse_replay_target(to, to_node);
        EXPECT_TRUE(target);
        // If the target did not parse, the expectation above has already failed the test, and the
        // default target merely lets it run on.
        return BulkReplayRequest{.query = std::move(query),
                                 .target = target.value_or(ReplayTarget{}),
                                 .to = std::move(to),
                                 .wait = 10s,
                                 .actor = operator_actor(),
                                 .store = letters(),
                                 .executor = engine_,
                                 .claims = claims_};
    }
    // Drives the coroutine to its end on the fixture's runtime, so tests can read the reply and
    // the store right afterwards.
    std::expected<BulkReplayReply, DeadLetterError> run(BulkReplayRequest request) {
        return runtime_->run(replay_dead_letters(std::move(request)));
    }
    // The newest entry without a letter id.
    store::DeadLetterAuditEntry bulk_entry() const { return letters().audit_trail(std::nullopt, 1).at(0); }
};

TEST_F(BulkReplay, EachSelectedLetterIsReplayedInTurnAndErrorsDoNotStopTheLoop) {
    // The order of parking sets the age: good is the oldest, then listed, then bad.
    const auto good = park(letter_of("m1"));
    // The payload is the array [1], which cannot be replayed as a record and so produces an error
    // entry in the middle of the run.
    const auto listed = park(letter_of("m2", json::array({1})));
    const auto bad = park(letter_of("m3", json{{"bad", true}}));
    const auto discarded = park(letter_of("m4"));
    ASSERT_TRUE(letters().discard(operator_actor(), discarded, std::nullopt));

    // The ids are given in a different order from the one they were parked in, so the results show
    // that age decides and not the request.
    const auto reply = run(bulk({.ids = std::vector<std::int64_t>{bad, discarded, listed, good}}));
    ASSERT_TRUE(reply) << reply.error().message();
    // The discarded letter is not open, so not selected; the rest oldest
    // first.
    EXPECT_FALSE(reply->ok);
    // Four ids go in and three are selected, of which one ends done; 1 is not 3, so `ok` is false.
    EXPECT_EQ(reply->selected, 3);
    EXPECT_EQ(reply->done, 1);
    ASSERT_EQ(reply->results.size(), 3u);
    const auto& first = std::get<ReplayOutcome>(reply->results[0]);
    EXPECT_EQ(first.id, good);
    EXPECT_EQ(first.result, "done");
    EXPECT_EQ(std::get<BulkReplayFailure>(reply->results[1]),
              (BulkReplayFailure{listed, "error", "the record is not a JSON object"}));
    // A replay that ran and failed is still a ReplayOutcome, with the node's error in it.
    // BulkReplayFailure is for a letter whose replay gave no outcome. That this third entry exists
    // shows the loop went on after the second.
    const auto& third = std::get<ReplayOutcome>(reply->results[2]);
    EXPECT_EQ(third.id, bad);
    EXPECT_EQ(third.result, "failed");
    EXPECT_EQ(third.error, "first: bad record");

    EXPECT_EQ(letter(good).status, "replayed");
    // A refused replay leaves its letter open, whereas the failed run of the bad record closes its
    // letter as superseded.
    EXPECT_EQ(letter(listed).status, "open");
    EXPECT_EQ(letter(bad).status, "superseded");
    EXPECT_EQ(letter(discarded).status, "discarded");

    const auto entry = bulk_entry();
    EXPECT_EQ(entry.action, "bulk_replay");
    EXPECT_EQ(entry.dead_letter_id, std::nullopt);
    EXPECT_EQ(entry.actor, "ann");
    // The request named no target, so the audit entry falls back to "source".
    EXPECT_EQ(entry.detail, (json{{"count", 3}, {"done", 1}, {"target", "source"}}));
    // Each replay wrote its own entries.
    EXPECT_EQ(actions(good), (std::vector<std::string>{"replay_done", "replay"}));
    // The refused letter has no entries of its own; it counts in the bulk entry, where 3 were
    // selected and 1 was done.
    EXPECT_EQ(actions(listed), std::vector<std::string>{});
}

TEST_F(BulkReplay, ANodeTargetWithoutANodeTakesEachLettersOwnNode) {
    auto own = letter_of("m1");
    own.node_id = "first";
    const auto tracked = park(own);
    auto old = letter_of("m2");
    // Without a node id the letter has nothing to resolve a bare "node" target with, so its replay
    // is refused while the tracked one goes through.
    old.node_id.clear();
    const auto untracked = park(old);

    const auto reply = run(bulk({.ids = std::vector<std::int64_t>{tracked, untracked}}, "node"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->done, 1);
    // The outcome names the node that was resolved for this letter, while the audit entry below
    // keeps the bare word "node" from the request.
    EXPECT_EQ(std::get<ReplayOutcome>(reply->results[0]).target, "node:first");
    EXPECT_EQ(std::get<BulkReplayFailure>(reply->results[1]).error,
              "this dead letter predates node tracking: name the node to replay into");
    EXPECT_EQ(bulk_entry().detail, (json{{"count", 2}, {"done", 1}, {"target", "node"}}));
}

TEST_F(BulkReplay, ASelectionOfNothingStillLeavesItsAuditEntry) {
    // One letter is in the store, so the empty results below come from the selection and not from
    // an empty store.
    park(letter_of("m1"));
    struct Case {
        const char* name;
        store::DeadLetterQuery query;
        std::optional<std::string> to;
        json detail;
    };
    // An empty id list selects nothing; it does not mean "no filter". In the second case " source
    // " with its spaces is accepted as a target, yet the audit entry keeps it exactly as sent.
    const Case cases[] = {
        {"empty ids",
         {.ids = std::vector<std::int64_t>{}},
         std::nullopt,
         json{{"count", 0}, {"done", 0}, {"target", "source"}}},
        {"no match", {.source = "nowhere"}, " source ", json{{"count", 0}, {"done", 0}, {"target", " source "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = run(bulk(c.query, c.to));
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(core::write_json_text(*reply), R"({"ok":true,"selected":0,"done":0,"results":[]})");
        EXPECT_EQ(bulk_entry().action, "bulk_replay");
        EXPECT_EQ(bulk_entry().detail, c.detail);
    }
}

TEST_F(BulkReplay, ASelectionThatFailsReplaysNothingAndWritesNothing) {
    const auto id = park(letter_of("m1"));
    // The store refuses the status while selecting, so this error comes from the selection itself
    // and not from the task around it.
    const auto unknown = run(bulk({.status = "closed"}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              DeadLetterError::invalid("unknown status 'closed' (open, replayed, discarded, superseded or all)"));

    // Now the task that would select is dropped, so the error is about the task. The switch is set
    // for this one run.
    drop_tasks_ = true;
    const auto dropped = run(bulk({.ids = std::vector<std::int64_t>{id}}));
    drop_tasks_ = false;
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), DeadLetterError::internal("storage task failed: the task was dropped before it ran"));

    // Checked after both failures: the letter is untouched and not even a bulk entry exists,
    // because the coroutine returns before its loop and its audit step.
    EXPECT_EQ(letter(id).status, "open");
    EXPECT_TRUE(letters().audit_trail(std::nullopt, 10).empty());
}

// Needs no engine, so it is a plain test outside the fixture.
TEST(BulkReplayJson, RepliesListOutcomesAndFailuresInTheirOwnShapes) {
    // The reply is filled in by hand and one entry of each kind is added. An outcome writes its
    // missing error as null and has an invocation id and a target; a failure has neither of those
    // keys. The comparison is on text, so the order of the keys counts too.
    BulkReplayReply reply{.ok = false, .selected = 2, .done = 1};
    reply.results.emplace_back(ReplayOutcome{3, "done", std::nullopt, 11, "source"});
    reply.results.emplace_back(BulkReplayFailure{4, "error", "dead letter not found"});
    EXPECT_EQ(core::write_json_text(reply),
              R"({"ok":false,"selected":2,"done":1,"results":[)"
              R"({"id":3,"result":"done","error":null,"invocation_id":11,"target":"source"},)"
              R"({"id":4,"result":"error","error":"dead letter not found"}]})");
}

}  // namespace
}  // namespace kelm::pipeline::dead_letters
