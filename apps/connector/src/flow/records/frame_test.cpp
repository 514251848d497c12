// The record envelope: what a new frame holds, what fan-out shares and
// copies, how a lost frame settles, and the record object rule.
#include "flow/records/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::records {
namespace {

using nlohmann::json;

TEST(Frame, ANewFrameIsTracedUnnumberedAndWithoutAcknowledgement) {
    const auto before = core::Instant::now();
    auto f = Frame::make(json{{"temp", 21}}, "modbus", "press-1");
    EXPECT_EQ(f.source, "modbus");
    EXPECT_EQ(f.machine_id, "press-1");
    EXPECT_EQ(f.value.get(), (json{{"temp", 21}}));
    EXPECT_TRUE(f.traced);
    EXPECT_EQ(f.invocation_id, 0u);
    EXPECT_TRUE(f.trace.empty());
    EXPECT_FALSE(f.ack);
    EXPECT_FALSE(f.replay_of);
    EXPECT_FALSE(f.origin);
    EXPECT_FALSE(f.ts < before);
}

TEST(Frame, CloneSharesTheValueUntilOneSideChangesIt) {
    auto f = Frame::make(json{{"n", 1}}, "s", "m");
    f.origin = f.value;
    auto g = f.clone();
    EXPECT_TRUE(g.value.shares_with(f.value));
    EXPECT_TRUE(g.origin->shares_with(f.value));

    const auto copies = SharedValue::deep_copies().load();
    g.value.edit()["n"] = 2;
    EXPECT_EQ(SharedValue::deep_copies().load(), copies + 1);
    EXPECT_FALSE(g.value.shares_with(f.value));
    EXPECT_EQ(f.value.get()["n"], 1);
    EXPECT_EQ(g.value.get()["n"], 2);
    // The origin keeps the record as it entered.
    EXPECT_EQ(g.origin->get()["n"], 1);

    // A value held once is changed in place, without a copy.
    const auto* before = &g.value.get();
    g.value.edit()["n"] = 3;
    EXPECT_EQ(&g.value.get(), before);
    EXPECT_EQ(SharedValue::deep_copies().load(), copies + 1);
}

// The nodes of one record's road read it as a machine record once between
// them; every change of the value, in place or not, reads it anew.
TEST(Frame, AMachineRecordIsReadOnceUntilTheValueChanges) {
    const json reading = json::parse(R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z", "_hook": {"id": 1},
      "machine": {"id": "m1"}, "status": {"state": "running"}, "metadata": {"amount": 7}})");
    auto f = Frame::make(reading, "s", "m1");
    const auto& first = f.value.machine_record();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->metadata.at("amount"), 7);
    EXPECT_EQ(&f.value.machine_record(), &first);
    // The reserved key is left out, as the reader of a stripped value has it.
    auto stripped = reading;
    stripped.erase("_hook");
    EXPECT_EQ(*first, *core::CanonicalMachineData::deserialize_value(stripped));

    auto g = f.clone();
    EXPECT_EQ(&g.value.machine_record(), &first);

    g.value.edit()["metadata"]["amount"] = 8;  // copied: f still holds the value
    EXPECT_EQ(g.value.machine_record()->metadata.at("amount"), 8);
    EXPECT_EQ(f.value.machine_record()->metadata.at("amount"), 7);
    ASSERT_TRUE(g.value.machine_record());
    g.value.edit()["metadata"]["amount"] = 9;  // held once: changed in place
    EXPECT_EQ(g.value.machine_record()->metadata.at("amount"), 9);

    f.value.set(json{{"amount", 5}});
    const auto& refused = f.value.machine_record();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              core::CanonicalMachineData::deserialize_value(json{{"amount", 5}}).error().message);
}

// A value kept as a typed machine record reads as the JSON value made of
// it, made once, on the first read that needs it; until then the record
// itself is there for a step that takes it.
TEST(Frame, ATypedRecordIsItsJsonValueOnceRead) {
    core::CanonicalMachineData record;
    record.machine.id = "m1";
    record.source = "press";
    record.status.state = core::RunState::running;
    record.metadata["amount"] = 7;
    record.axes.push_back({"X", 1.5, "mm"});
    const json want = core::record_to_json_value(record);

    SharedValue typed(record);
    ASSERT_NE(typed.pending_record(), nullptr);
    EXPECT_EQ(*typed.pending_record(), record);
    const SharedValue letter = typed;  // a copy taken before any read
    EXPECT_TRUE(letter.shares_with(typed));

    EXPECT_EQ(typed.get(), want);
    EXPECT_EQ(typed.pending_record(), nullptr);
    EXPECT_EQ(&typed.get(), &*typed);
    EXPECT_EQ(typed.share().get(), &typed.get());
    // The copy makes its own when it is read, the same.
    ASSERT_NE(letter.pending_record(), nullptr);
    EXPECT_EQ(letter.get(), want);

    // Read back from that value, as any step reading the value would.
    const auto& read = typed.machine_record();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, record);

    // A record that its JSON value does not carry back reads as that value.
    core::CanonicalMachineData blank = record;
    blank.machine.id.clear();
    const SharedValue refused(blank);
    ASSERT_FALSE(refused.machine_record());
    EXPECT_EQ(refused.machine_record().error().message,
              core::CanonicalMachineData::deserialize_value(core::record_to_json_value(blank)).error().message);

    // Changing it starts from the JSON value.
    SharedValue changed(record);
    changed.edit()["metadata"]["amount"] = 8;
    EXPECT_EQ(changed.get()["metadata"]["amount"], 8);
    EXPECT_EQ(changed.machine_record()->metadata.at("amount"), 8);
    changed.set(json{{"n", 1}});
    EXPECT_EQ(changed.pending_record(), nullptr);
    EXPECT_EQ(changed.get(), (json{{"n", 1}}));
}

TEST(Frame, EveryCloneIsOnePendingPartAndTheWorstVerdictWins) {
    auto [ack, receiver] = core::Ack::create();
    auto f = Frame::make(json::object(), "s", "m");
    f.ack = std::move(ack);
    auto g = f.clone();
    auto h = f.clone();
    f.ack->settle(core::AckOutcome::Done);
    g.ack->settle(core::AckOutcome::Failed);
    EXPECT_FALSE(receiver.try_get());
    h.ack->settle(core::AckOutcome::Done);
    auto verdict = receiver.try_get();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Failed);
}

TEST(Frame, AFrameDroppedWithItsAcknowledgementSettlesRetry) {
    auto [ack, receiver] = core::Ack::create();
    {
        auto f = Frame::make(json::object(), "s", "m");
        f.ack = std::move(ack);
        auto lost = f.clone();
        f.ack->settle(core::AckOutcome::Done);
    }
    auto verdict = receiver.try_get();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
}

TEST(RecordObject, ObjectsStayAndEverythingElseIsWrapped) {
    const std::vector<std::pair<json, json>> cases = {
        {json{{"a", 1}}, json{{"a", 1}}},
        {json::object(), json::object()},
        {json::array({1, 2}), json{{"value", json::array({1, 2})}}},
        {json(5), json{{"value", 5}}},
        {json("text"), json{{"value", "text"}}},
        {json(nullptr), json{{"value", nullptr}}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(record_object(in), out) << in.dump();
}

// A node that inherits every default.
class PlainNode : public PipelineNode {
public:
    std::string_view kind() const override { return "plain"; }
    boost::asio::awaitable<NodeOutcome> process(Frame frame, StepContext&) const override {
        std::vector<Frame> out;
        out.push_back(std::move(frame));
        co_return outcome::Continue{std::move(out)};
    }
};

TEST(PipelineNode, DefaultsAreOnePortOutAndTheInvocationDeadlineOnly) {
    PlainNode node;
    EXPECT_EQ(node.ports(), std::vector<std::string>{"out"});
    EXPECT_FALSE(node.timeout());
    EXPECT_FALSE(node.executor_timeout());
    EXPECT_FALSE(node.untimed());
    EXPECT_EQ(node.as_join(), nullptr);
    node.attach(std::make_shared<int>(1));

    // The step runs as a coroutine on the lane's executor.
    boost::asio::io_context io;
    StepContext ctx;
    std::optional<NodeOutcome> result;
    boost::asio::co_spawn(io, node.process(Frame::make(json{{"a", 1}}, "s", "m"), ctx),
                          [&](std::exception_ptr, NodeOutcome out) { result = std::move(out); });
    io.run();
    ASSERT_TRUE(result);
    const auto* cont = std::get_if<outcome::Continue>(&*result);
    ASSERT_NE(cont, nullptr);
    ASSERT_EQ(cont->frames.size(), 1u);
    EXPECT_EQ(cont->frames[0].value.get(), (json{{"a", 1}}));
}

}  // namespace
}  // namespace kelm::pipeline::records
