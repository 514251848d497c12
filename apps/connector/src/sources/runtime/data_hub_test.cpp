/*
 * Checks the hub from a reader's side: a blocking receive against a publish on another thread,
 * then a reader that stays idle while records pile up. The budget case measures records with the
 * same weight function the hub gives its channel, so a separate test first pins that a long text
 * in a record adds at least its own size to that weight. Each test builds its own data, and
 * nothing carries over between them.
 */
#include "sources/runtime/data_hub.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/heap_peak_test_support.hpp"

namespace kelm::connector {
namespace {

TEST(DataHubTest, BlockingReceiveWakesOnPublish) {
    DataHub hub;
    // Subscribed before the thread starts, so the record cannot be published ahead of its reader.
    auto rx = hub.subscribe();
    core::CanonicalMachineData record;
    record.source = "inject";
    std::thread t([&] { hub.publish(record); });
    // The publish may land before or during this wait, and either order passes. Ten seconds is a
    // ceiling for a hang, not a delay.
    auto got = rx.recv_for(std::chrono::seconds(10));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // still joinable would terminate the process.
    t.join();
    ASSERT_TRUE(std::holds_alternative<core::CanonicalMachineData>(got));
    EXPECT_EQ(std::get<core::CanonicalMachineData>(got).source, "inject");
}

// A reader that never reads keeps what the hub holds for it: small records
// are all kept for it, in order; large ones leave past the hub's byte budget
// (4 MiB here), so the hub never holds hundreds of them.
// Every text of a record counts, wherever it is.
TEST(DataHubTest, ARecordWeighsEveryTextItCarries) {
    const std::string mib(1 << 20, 'x');
    const core::CanonicalMachineData bare;
    // Each fill puts the text in one place of an otherwise bare record, so the index printed on
    // failure tells which place went uncounted.
    const std::function<void(core::CanonicalMachineData&)> fills[] = {
        [&](auto& r) { r.metadata["note"] = mib; },
        [&](auto& r) { r.status.alarm_message = mib; },
        [&](auto& r) { r.status.alarm_code = mib; },
        [&](auto& r) { r.machine.name = mib; },
        [&](auto& r) { r.machine.id = mib; },
        [&](auto& r) { r.source = mib; },
        [&](auto& r) {
            r.axes.push_back({mib, 0.0, "mm"});
        },
        [&](auto& r) {
            r.axes.push_back({"x", 0.0, mib});
        },
        [&](auto& r) { r.value_quality[mib] = core::DataQuality::good; },
    };
    for (std::size_t i = 0; i < std::size(fills); ++i) {
        core::CanonicalMachineData record;
        fills[i](record);
        // A lower bound, because a fill may also add an axis or a map entry with a cost of its
        // own.
        EXPECT_GE(core::machine_record_weight(record), core::machine_record_weight(bare) + mib.size()) << i;
    }
}

TEST(DataHubTest, AReaderThatNeverReadsHoldsTheHubToItsByteBudget) {
    const auto record_of = [](std::size_t members) {
        core::CanonicalMachineData record;
        record.source = "ingest";
        record.machine.id = "press-1";
        nlohmann::json big = nlohmann::json::object();
        for (std::size_t i = 0; i < members; ++i) big["m" + std::to_string(i)] = "v";
        record.metadata["body"] = std::move(big);
        return record;
    };
    const struct {
        const char* name;
        std::size_t members;
        std::size_t published;
        bool all_kept;
    } cases[] = {
        {"small records", 1, 256, true},
        {"records of some hundred kilobytes", 2000, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kBudget = 4 << 20;
        DataHub hub(256, kBudget);
        auto idle = hub.subscribe();
        const auto one = core::machine_record_weight(record_of(c.members));
        std::optional<std::size_t> peak;
        {
            core::test_support::HeapPeak heap;
            for (std::size_t i = 0; i < c.published; ++i) {
                auto record = record_of(c.members);
                // The publish number, 0 upwards, lets the drain below tell which records survived.
                record.metadata["n"] = i;
                hub.publish(std::move(record));
            }
            // Read before the scope ends, so the drain is not part of the measured peak.
            peak = heap.peak();
        }
        if (!c.all_kept && peak) EXPECT_LT(*peak, 2 * kBudget + 4 * one);
        std::size_t kept = 0;
        std::optional<std::uint64_t> first;
        for (;;) {
            auto got = idle.try_recv();
            // A lag notice is not a record: it says some were dropped, and the survivors follow
            // it.
            if (std::holds_alternative<Lagged>(got)) continue;
            if (!std::holds_alternative<core::CanonicalMachineData>(got)) break;
            const auto n = std::get<core::CanonicalMachineData>(got).metadata.at("n").get<std::uint64_t>();
            if (!first) first = n;
            ++kept;
        }
        if (c.all_kept) {
            EXPECT_EQ(kept, c.published);
            EXPECT_EQ(first, 0u);
        } else {
            EXPECT_GE(kept, 1u);
            EXPECT_LE(kept * one, kBudget + one);
            // Numbers run from 0 to published - 1, so with 64 published and 10 kept the first must
            // be 54.
            EXPECT_EQ(*first + kept, c.published);  // the newest are the ones kept
        }
    }
}

}  // namespace
}  // namespace kelm::connector
