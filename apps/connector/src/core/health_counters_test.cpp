/*
 * Tests the health counters and the slot of the shared handle. Tests that expect exact counts use
 * a counter object of their own; the one on the process-wide object compares it with itself, since
 * its counts outlive the test. The slot can be filled only once per process, so its empty, filled
 * and refused states are checked in that order within a single test.
 */
#include "core/health_counters.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ha_status_slot.hpp"

// The handle belongs to the HA state machine; the slot only holds
// references, so any complete type stands in for it here.
namespace kelm::ha {
class HaHandle {
public:
    explicit HaHandle(int id) : id(id) {}
    int id;
};
}  // namespace kelm::ha

namespace kelm::core {
namespace {

TEST(HealthCounters, NamesInReportOrder) {
    std::vector<std::string_view> names;
    // Walks the numeric values up to the count constant, so an enumerator added without raising
    // the constant would not be reached here.
    for (std::size_t i = 0; i < kHealthCounterCount; ++i) names.push_back(health_counter_name(HealthCounter(i)));
    EXPECT_EQ(names, (std::vector<std::string_view>{
                         "records_total", "poll_errors_total", "push_ok_total", "push_error_total",
                         "push_dropped_total", "push_dead_total", "queue_gaps_total", "preprocess_suppressed_total",
                         "health_reports_sent_total", "health_report_errors_total", "bad_quality_total"}));
}

TEST(HealthCounters, CountsFromManyThreadsWithoutLoss) {
    HealthCounters counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                counters.add(HealthCounter::records_total, 3);
                counters.add(HealthCounter::push_ok_total);
            }
        });
    }
    // Joining makes the relaxed additions visible to the reads below: 4 threads x 10000 rounds x 3
    // is 120000, and 4 x 10000 x 1 is 40000.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counters.get(HealthCounter::records_total), 120000u);
    EXPECT_EQ(counters.get(HealthCounter::push_ok_total), 40000u);
    EXPECT_EQ(counters.get(HealthCounter::bad_quality_total), 0u);
}

TEST(HealthCounters, CountsBeforePrimingStayAndTheFirstPrimingFixesStarted) {
    HealthCounters counters;
    counters.add(HealthCounter::poll_errors_total, 2);
    EXPECT_EQ(counters.started(), std::nullopt);
    // Uptime is 0 here because nothing has primed the object, whatever `now` is.
    EXPECT_EQ(counters.uptime_secs(HealthCounters::Clock::now()), 0u);

    counters.prime();
    const auto first = counters.started();
    ASSERT_TRUE(first.has_value());
    counters.prime();
    EXPECT_EQ(counters.started(), first);
    EXPECT_EQ(counters.get(HealthCounter::poll_errors_total), 2u);
    // Part seconds are cut off, not rounded: 2999 ms is 2 s.
    EXPECT_EQ(counters.uptime_secs(*first + std::chrono::milliseconds(2999)), 2u);
    EXPECT_EQ(counters.uptime_secs(*first), 0u);
}

TEST(HealthCounters, ProcessWideRecordIsOneAndPrimedOnce) {
    HealthCounters& a = health_counters();
    a.add(HealthCounter::queue_gaps_total, 5);
    EXPECT_EQ(&health_counters(), &a);
    EXPECT_EQ(health_counters().get(HealthCounter::queue_gaps_total), a.get(HealthCounter::queue_gaps_total));
    std::vector<std::thread> threads;
    // Four threads may race to be first; `call_once` lets one set the instant and the others wait
    // for it.
    for (int t = 0; t < 4; ++t) threads.emplace_back([] { prime_health_counters(); });
    for (auto& t : threads) t.join();
    const auto started = health_counters().started();
    ASSERT_TRUE(started.has_value());
    prime_health_counters();
    EXPECT_EQ(health_counters().started(), started);
}

TEST(HaStatusSlot, EmptyUntilPublishedThenKeepsTheFirstStatus) {
    // Holds only if nothing earlier in this process has published a handle.
    EXPECT_EQ(shared_ha_status(), nullptr);

    auto first = std::make_shared<ha::HaHandle>(1);
    publish_ha_status(first);
    EXPECT_EQ(shared_ha_status(), first);

    auto second = std::make_shared<ha::HaHandle>(2);
    // A weak reference watches the object without keeping it alive, and the move below gives up
    // the test's own reference, so expiry proves that the slot kept none.
    std::weak_ptr<ha::HaHandle> second_seen = second;
    publish_ha_status(std::move(second));
    // The offered reference was released; the slot still gives the first.
    EXPECT_TRUE(second_seen.expired());
    ASSERT_NE(shared_ha_status(), nullptr);
    EXPECT_EQ(shared_ha_status()->id, 1);
    // The two owners are `first` and the slot; the temporaries returned by the calls above are
    // already gone.
    EXPECT_EQ(first.use_count(), 2);
}

}  // namespace
}  // namespace kelm::core
