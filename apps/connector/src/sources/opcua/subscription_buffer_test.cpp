/*
 * Drives the buffer with hand-made publish answers and fixed clock values, so no test waits or
 * needs a server. The watchdog tests set the buffer's fields directly or through a reset. The
 * notification tests reset the buffer for two nodes, feed it answers, then drain it and compare
 * records, errors and totals. Because a drain takes the records away, fields such as
 * `dropped_total` are read from the buffer itself.
 */
#include "sources/opcua/subscription_buffer.hpp"

#include <gtest/gtest.h>

#include <opcua/status.hpp>

#include "core/log_capture_test_support.hpp"
#include "core/machine_record_weight.hpp"

namespace kelm::sources::opcua {
namespace {

namespace ua = ::kelm::opcua;
using namespace std::chrono_literals;

// Well after the clock's zero point, so a case can also place `now` before the last publish.
const SteadyTime kStart{std::chrono::hours(1)};

// The silence has to exceed the limit: exactly 10 s against 10 s is still fine, and one nanosecond
// more is reported.
TEST(SubscriptionWatchdog, JudgesTheSilenceByTheLimit) {
    struct Case {
        std::chrono::nanoseconds limit;
        std::chrono::nanoseconds elapsed;
        std::optional<std::string> text;
    };
    // The seconds in the text come from the elapsed time, rounded down. A limit of 10.5 s passed
    // at 10.6 s therefore reads "10s", and 999 ms against a zero limit reads "0s".
    const std::vector<Case> cases = {
        {10s, 10s, std::nullopt},
        {10s, 10500ms, "no publish response for 10s"},
        {10s, 11900ms, "no publish response for 11s"},
        {10500ms, 10400ms, std::nullopt},
        {10500ms, 10600ms, "no publish response for 10s"},
        {10s, 10s + 1ns, "no publish response for 10s"},
        {0s, 0s, std::nullopt},
        {0s, 1ns, "no publish response for 0s"},
        {0s, 999ms, "no publish response for 0s"},
        {0s, 1s, "no publish response for 1s"},
        // A last publish later than now.
        {0s, -5s, std::nullopt},
    };
    for (const auto& c : cases) {
        SubscriptionBuffer buffer;
        buffer.last_activity = kStart;
        const SteadyTime now = kStart + c.elapsed;
        EXPECT_EQ(subscription_watchdog(buffer, c.limit, [&] { return now; }), c.text)
            << c.limit.count() << "ns limit, " << c.elapsed.count() << "ns elapsed";
    }
}

TEST(SubscriptionWatchdog, AStoredEndReasonWinsHoweverRecentTheLastPublish) {
    SubscriptionBuffer buffer;
    buffer.last_activity = kStart;
    buffer.end_reason = "server ended the subscription (BadTimeout)";
    int clock_reads = 0;
    const SteadyClock recent = [&] {
        ++clock_reads;
        return kStart + 1ms;
    };
    EXPECT_EQ(subscription_watchdog(buffer, 10s, recent), "server ended the subscription (BadTimeout)");
    EXPECT_EQ(subscription_watchdog(buffer, 10s, recent), "server ended the subscription (BadTimeout)");
    // After an hour of silence the limit has passed as well, yet the stored reason is returned and
    // not the silence text.
    EXPECT_EQ(subscription_watchdog(buffer, 10s, [] { return kStart + 1h; }),
              "server ended the subscription (BadTimeout)");
    // The stored reason is returned before the clock is asked for the time.
    EXPECT_EQ(clock_reads, 0);
    EXPECT_EQ(buffer.end_reason, "server ended the subscription (BadTimeout)");
}

// The reset has to clear the old end reason and move `last_activity`; with the reason left in
// place, the first check would return it instead of none.
TEST(SubscriptionWatchdog, AResetCountsTheSilenceFromTheCreation) {
    SubscriptionBuffer buffer;
    buffer.end_reason = "server ended the subscription (BadTimeout)";
    reset_subscription_buffer(buffer, 2, kStart);
    EXPECT_EQ(subscription_watchdog(buffer, 10s, [] { return kStart + 10s; }), std::nullopt);
    EXPECT_EQ(subscription_watchdog(buffer, 10s, [] { return kStart + 12s; }), "no publish response for 12s");
}

// The order of the nodes fixes their client handles: "a" answers to handle 1 and "b" to handle 2.
OpcuaEndpoint two_nodes() {
    OpcuaEndpoint e;
    e.id = "press-4";
    e.name = "Press";
    OpcuaNode a;
    a.node_id = "ns=1;s=A";
    a.alias = "a";
    OpcuaNode b;
    b.node_id = "ns=1;s=B";
    b.alias = "b";
    e.nodes = {a, b};
    return e;
}

// With `status` 0 the notification's status is left as constructed; another code makes the value a
// bad one when it is merged.
ua::MonitoredItemNotification change(std::uint32_t handle, double value, std::uint32_t status = 0) {
    ua::MonitoredItemNotification n;
    n.client_handle = handle;
    n.value.value = ua::Variant::scalar(value);
    if (status != 0) n.value.status = ua::StatusCode{status};
    return n;
}

ua::NotificationMessage data(std::vector<ua::MonitoredItemNotification> items) {
    ua::NotificationMessage m;
    m.keep_alive = false;
    m.data_changes = std::move(items);
    return m;
}

double metadata_number(const core::CanonicalMachineData& r, const char* key) {
    return r.metadata.at(key).get<double>();
}

// The first answer gives "b" a value that the second never mentions, which shows that each later
// snapshot carries it along.
TEST(SubscriptionNotification, ThreeSamplesOfOneNodeGiveThreeRecordsInOrder) {
    const auto endpoint = two_nodes();
    SubscriptionBuffer buffer;
    reset_subscription_buffer(buffer, 2, kStart);
    on_subscription_notification(buffer, endpoint, data({change(2, 7)}), kStart + 1s);
    on_subscription_notification(buffer, endpoint, data({change(1, 1), change(1, 2), change(1, 3)}), kStart + 2s);
    auto drained = drain_subscription_records(buffer);
    ASSERT_EQ(drained.records.size(), 4u);
    EXPECT_FALSE(drained.records[0].metadata.contains("a"));  // not reported yet: left out
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(metadata_number(drained.records[i], "a"), i);
        EXPECT_EQ(metadata_number(drained.records[i], "b"), 7);
    }
    // The first record carried only "b", the three that follow carried both nodes: 1 + 3 * 2 = 7
    // values.
    EXPECT_EQ(drained.data_points, 1u + 3u * 2u);
    EXPECT_TRUE(drained.last_change.has_value());
    EXPECT_EQ(drain_subscription_records(buffer).records.size(), 0u);
}

TEST(SubscriptionNotification, OneSamplePerNodeGivesOneRecordAndStrayHandlesAreSkipped) {
    const auto endpoint = two_nodes();
    SubscriptionBuffer buffer;
    reset_subscription_buffer(buffer, 2, kStart);
    // Handles 0 and 3 lie outside the two nodes. They are skipped without closing the round, so
    // the values of "a" and "b" end up in the same record.
    on_subscription_notification(buffer, endpoint, data({change(0, 9), change(1, 1), change(3, 9), change(2, 2)}),
                                 kStart);
    auto drained = drain_subscription_records(buffer);
    ASSERT_EQ(drained.records.size(), 1u);
    EXPECT_EQ(metadata_number(drained.records[0], "a"), 1);
    EXPECT_EQ(metadata_number(drained.records[0], "b"), 2);
    EXPECT_EQ(drained.last_error, std::nullopt);
}

TEST(SubscriptionNotification, KeepAlivesAndStatusChangesBuildNoRecordsButCount) {
    const auto endpoint = two_nodes();
    SubscriptionBuffer buffer;
    reset_subscription_buffer(buffer, 2, kStart);
    // An answer with empty lists stands for a keep-alive: it moves `last_activity` and nothing
    // else.
    on_subscription_notification(buffer, endpoint, ua::NotificationMessage{}, kStart + 5s);
    EXPECT_EQ(buffer.last_activity, kStart + 5s);
    EXPECT_EQ(buffer.end_reason, std::nullopt);

    ua::NotificationMessage status;
    status.keep_alive = false;
    // Good is passed over, BadTimeout becomes the reason, and BadShutdown is not reached because
    // the scan stops at the first Bad status.
    status.status_changes = {ua::status::Good, ua::status::BadTimeout, ua::status::BadShutdown};
    on_subscription_notification(buffer, endpoint, status, kStart + 6s);
    EXPECT_EQ(buffer.end_reason, "server ended the subscription (BadTimeout)");
    // A Bad status in a later answer does not replace the stored reason either.
    status.status_changes = {ua::status::BadShutdown};
    on_subscription_notification(buffer, endpoint, status, kStart + 7s);
    EXPECT_EQ(buffer.end_reason, "server ended the subscription (BadTimeout)");
    EXPECT_TRUE(drain_subscription_records(buffer).records.empty());
    EXPECT_EQ(subscription_watchdog(buffer, 10s, [] { return kStart + 7s; }),
              "server ended the subscription (BadTimeout)");
}

TEST(SubscriptionNotification, OnlyBadValuesQueueAnOfflineRecord) {
    const auto endpoint = two_nodes();
    SubscriptionBuffer buffer;
    reset_subscription_buffer(buffer, 2, kStart);
    // "b" has not been reported and "a" is bad, so no node carries a value and the offline record
    // is queued in place of a snapshot.
    on_subscription_notification(buffer, endpoint, data({change(1, 0, ua::status::BadNodeIdUnknown.code)}), kStart);
    auto drained = drain_subscription_records(buffer);
    ASSERT_EQ(drained.records.size(), 1u);
    const std::string text = "All OPC-UA reads failed for press-4: bad status a=BadNodeIdUnknown (2150891520)";
    EXPECT_EQ(drained.records[0].metadata.at("error"), text);
    EXPECT_EQ(drained.last_error, text);

    // Only "b" is in this answer. The bad status of "a" is still held from the one before, so the
    // record now carries one of two nodes and the error names "a".
    on_subscription_notification(buffer, endpoint, data({change(2, 4)}), kStart);
    drained = drain_subscription_records(buffer);
    ASSERT_EQ(drained.records.size(), 1u);
    EXPECT_EQ(drained.last_error, "1/2 node(s) unreadable for press-4: a=BadNodeIdUnknown (2150891520)");
}

TEST(SubscriptionNotification, AFullQueueDropsTheOldestAndWarnsAtPowersOfTwo) {
    core::test_support::LogCapture log("kelm_loom::adapters::opcua");
    const auto endpoint = two_nodes();
    SubscriptionBuffer buffer;
    reset_subscription_buffer(buffer, 2, kStart);
    // Each answer holds one sample and so gives one record. 1010 records against a limit of 1000
    // push out the ten oldest, with values 0 to 9.
    for (int i = 0; i < 1010; ++i) on_subscription_notification(buffer, endpoint, data({change(1, i)}), kStart);
    EXPECT_EQ(buffer.dropped_total, 10u);
    std::vector<std::string> expected;
    // Ten drops pass the powers of two 1, 2, 4 and 8; the next warning would come at 16.
    for (int n : {1, 2, 4, 8}) {
        expected.push_back(fmt::format(
            "warning: OPC-UA endpoint press-4: {} subscription record(s) dropped (poll loop not draining)", n));
    }
    EXPECT_EQ(log.lines(), expected);
    auto drained = drain_subscription_records(buffer);
    ASSERT_EQ(drained.records.size(), 1000u);
    EXPECT_EQ(metadata_number(drained.records.front(), "a"), 10);
    EXPECT_EQ(metadata_number(drained.records.back(), "a"), 1009);
    // One value per record, as "b" is never reported, and the ten dropped records count too.
    EXPECT_EQ(drained.data_points, 1010u);
}

// One answer holding a long text for one node and many samples of another
// (each sample a snapshot that copies the text): the queue stays within its
// bytes, every record left out is counted, and the newest sample is kept.
TEST(SubscriptionNotification, OneAnswerOfManySamplesBesideALongTextStaysWithinTheQueuesBytes) {
    // With an estimated 192 bytes beside the text, the byte limit and not the 1000 records decides
    // in each case. About 31 rounds are kept for 1 MiB, 7 for 4 MiB, 3 for 8 MiB and 510 for 64
    // KiB.
    const struct {
        std::size_t text_bytes;
        int samples;
    } cases[] = {{1 << 20, 2000}, {4 << 20, 1100}, {8 << 20, 20'000}, {64 << 10, 50'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text_bytes << " bytes, " << c.samples << " samples");
        const auto endpoint = two_nodes();
        SubscriptionBuffer buffer;
        reset_subscription_buffer(buffer, 2, kStart);
        std::vector<ua::MonitoredItemNotification> items;
        ua::MonitoredItemNotification text;
        text.client_handle = 1;
        text.value.value = ua::Variant::scalar(ua::UaString(std::string(c.text_bytes, 't')));
        items.push_back(std::move(text));
        // The text and the first sample share a round, and each further sample closes the one
        // before it, so there are as many rounds as samples.
        for (int i = 0; i < c.samples; ++i) items.push_back(change(2, i));
        on_subscription_notification(buffer, endpoint, data(std::move(items)), kStart);
        const auto dropped = buffer.dropped_total;
        auto drained = drain_subscription_records(buffer);
        std::size_t bytes = 0;
        // Weighed with the queue's own function, not with the estimate that chose which rounds to
        // build.
        for (const auto& r : drained.records) bytes += core::machine_record_weight(r);
        EXPECT_LE(bytes, kMaxQueuedSubscriptionBytes);
        // Each round is either drained or counted as dropped, whether it was left unbuilt or
        // pushed out of the queue afterwards.
        EXPECT_EQ(dropped + drained.records.size(), static_cast<std::size_t>(c.samples));
        // Every round carried both values, built or not.
        EXPECT_EQ(drained.data_points, 2u * static_cast<std::uint64_t>(c.samples));
        ASSERT_FALSE(drained.records.empty());
        // The last round is built whatever it weighs, so the newest sample comes out even after
        // thousands of drops.
        EXPECT_EQ(metadata_number(drained.records.back(), "b"), c.samples - 1);
    }
}

}  // namespace
}  // namespace kelm::sources::opcua
