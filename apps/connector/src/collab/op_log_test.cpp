#include "collab/op_log.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"

namespace kelm::collab {
namespace {

// A `node_set` of `pad` bytes of text, with the change id "c<seq>".
LoggedOp padded_entry(std::uint64_t seq, std::size_t pad) {
    NodeSet set{"d", nlohmann::json{{"note", std::string(pad, 'p')}}, {}};
    return LoggedOp{Op{std::move(set)}, "ann", "c" + std::to_string(seq), seq, 1};
}

// The bound holds what the entries hold: a node of empty objects or arrays
// weighs its containers too, not only their slots.
TEST(OpLogBytes, AnEntryWeighsWhatItHolds) {
    const struct {
        const char* what;
        nlohmann::json unit;
    } cases[] = {
        {"empty objects", nlohmann::json::object()},
        {"empty arrays", nlohmann::json::array()},
        {"numbers", 0},
        {"empty texts", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::size_t> held;
        NodeAdd add;
        {
            core::test_support::HeapPeak heap;
            add.node = nlohmann::json{{"id", "n"}, {"v", nlohmann::json::array()}};
            auto& items = add.node["v"].get_ref<nlohmann::json::array_t&>();
            items.reserve(20000);
            for (int i = 0; i < 20000; ++i) items.push_back(c.unit);
            held = heap.peak();
        }
        if (!held) GTEST_SKIP() << "no heap figure in this build";
        OpLog log;
        log.append(LoggedOp{Op{std::move(add)}, "ann", std::nullopt, 1, 1});
        const std::size_t weighed = log.bytes_after(0);
        EXPECT_GE(weighed, *held * 9 / 10) << "held " << *held;
        EXPECT_LE(weighed, *held * 2) << "held " << *held;
    }
}

TEST(OpLogBytes, PastTheByteBoundTheOldestAndTheirChangeIdsLeave) {
    // Four of these fit the bound with room for what each entry holds besides its text.
    const std::size_t quarter = kOpLogByteBudget / 4 - 1024;
    const struct {
        const char* what;
        std::vector<std::size_t> pads;  // entry n (from 1) has seq n
    } cases[] = {
        {"one past the bound", {quarter, quarter, quarter, quarter, quarter}},
        {"the newest alone over the bound is kept", {quarter, kOpLogByteBudget}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpLog log;
        for (std::size_t i = 0; i < c.pads.size(); ++i) log.append(padded_entry(i + 1, c.pads[i]));
        const std::uint64_t head = c.pads.size();
        EXPECT_FALSE(log.covers(0, head)) << "seq 1 left: a client that has seen nothing needs the whole draft";
        EXPECT_TRUE(log.covers(1, head));
        EXPECT_FALSE(log.applied("ann", "c1")) << "the change id left with its op";
        EXPECT_TRUE(log.applied("ann", "c2"));
        EXPECT_TRUE(log.applied("ann", "c" + std::to_string(head)));
        EXPECT_FALSE(log.applied("bob", "c2")) << "a change id is its sender's";
        const nlohmann::json kept = log.after(0);
        ASSERT_EQ(kept.size(), c.pads.size() - 1);
        EXPECT_EQ(kept.front().at("seq"), 2);
        EXPECT_EQ(kept.back().at("seq"), head);
    }
}

}  // namespace
}  // namespace kelm::collab
