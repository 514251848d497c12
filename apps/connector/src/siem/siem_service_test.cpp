// Start, status, test delivery and the bounded stop of the SIEM export.
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "siem/siem_service.hpp"
#include "siem/siem_test_support.hpp"

namespace kelm::siem {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;
using test_support::ScriptedSink;
using test_support::SinkRecord;

// Reads the text as the bare section, without the `insight.siem` key around it. It only reads:
// ranges and missing sinks are left to launch_siem_export, so a test can pass a section here that
// the launch then refuses.
SiemConfig config(std::string_view yaml) {
    auto c = core::test_support::read_yaml<SiemConfig>(yaml);
    EXPECT_TRUE(c) << yaml;
    return *c;
}

// The first entry has no `sources`, so it takes every stream; the second takes alerts only.
// Neither has a name, so they are labelled by kind and position from 1: syslog-1 and webhook-2.
constexpr std::string_view kTwoSinks =
    "{enabled: true, host: edge-1, sinks: [{kind: syslog, address: 'collector:514'},"
    " {kind: webhook, url: 'http://hook/in', sources: [alerts]}]}";

// Sinks that record into `records`, failing the test send for URLs with
// "down" in them.
struct Builder {
    // Borrowed, and handed by reference to each sink, so the clock has to outlive the sinks built
    // here.
    FakeClock* clock;
    // Grows by one entry per build, so an index is the build order: the launch fills the first
    // places and a later test delivery the ones after them.
    std::vector<std::shared_ptr<SinkRecord>>* records;
    // Never returns the string alternative: a "down" sink builds normally and fails only when
    // something is sent through it. The host argument is ignored.
    SiemSinkBuild operator()(const SiemSinkConfig& settings, const std::string&) const {
        // Shared between the sink and the list, so a test can still read what was sent after the
        // sink itself is gone.
        auto record = std::make_shared<SinkRecord>();
        // get_if gives null for the other kinds, so a syslog address containing "down" gets no
        // failure. A single answer is queued, which makes the first send fail.
        if (const auto* w = std::get_if<WebhookSink>(&settings); w && w->url.find("down") != std::string::npos) {
            record->answers.push_back(SiemSendError::retryable("connect to down:80: Connection refused"));
        }
        records->push_back(record);
        return std::unique_ptr<SiemSink>(std::make_unique<ScriptedSink>(record, *clock));
    }
};

// Folds both outcomes into one string: the error text, or "<started>" when the launch succeeded,
// so that a single comparison covers either case.
std::string launch_error(std::string_view yaml) {
    FakeClock clock;
    std::vector<std::shared_ptr<SinkRecord>> records;
    auto launched = launch_siem_export(config(yaml), "h", Builder{&clock, &records}, &clock);
    return std::holds_alternative<std::string>(launched) ? std::get<std::string>(launched) : "<started>";
}

TEST(SiemService, RefusedSections) {
    // The limits are tested at their edges. 2305843009213693952 is 2^61 and refused, while one
    // less is accepted. That last case really starts an exporter, so a launch must not reserve
    // room for the whole capacity up front.
    EXPECT_EQ(launch_error("{enabled: true, queue_capacity: 5, sinks: [{kind: webhook, url: 'http://h'}]}"),
              "queue_capacity must be at least 10");
    EXPECT_EQ(launch_error("{enabled: true, queue_capacity: 2305843009213693952, sinks: [{kind: webhook, url: "
                           "'http://h'}]}"),
              "queue_capacity must be below 2305843009213693952");
    EXPECT_EQ(launch_error("{enabled: true}"), "enabled but no `sinks` are configured");
    EXPECT_EQ(launch_error("{enabled: true, queue_capacity: 2305843009213693951, sinks: [{kind: webhook, url: "
                           "'http://h'}]}"),
              "<started>");
}

// One bad sink keeps the others off too, and the workers started before it end.
TEST(SiemService, ABadWebhookHeaderKeepsEverySinkOff) {
    // Uses the default builder, so these are real sinks and not scripted ones. The C++ text
    // `a\\nb` reaches YAML as the escape `\n` inside double quotes, which puts an actual line
    // break into the header value.
    auto launched = launch_siem_export(
        config("{enabled: true, sinks: [{kind: syslog, address: 'c:514'}, {kind: webhook, url: 'http://h',"
               " headers: {X-Token: \"a\\nb\"}}]}"),
        "h");
    ASSERT_TRUE(std::holds_alternative<std::string>(launched));
    EXPECT_EQ(std::get<std::string>(launched), "header 'X-Token': failed to parse header value");
}

TEST(SiemService, StatusListsEverySinkInOrder) {
    FakeClock clock;
    std::vector<std::shared_ptr<SinkRecord>> records;
    auto launched = launch_siem_export(config(kTwoSinks), "edge-1", Builder{&clock, &records}, &clock);
    auto& exporter = *std::get<std::unique_ptr<SiemExporter>>(launched);
    // Written by hand rather than caused by a failed delivery, so no event is needed and the
    // expected text does not depend on worker timing. Handles stand in the order of the configured
    // sinks, so index 1 is webhook-2.
    exporter.handles[1].stats->set_last_error("HTTP 503 Service Unavailable: (empty body)");
    exporter.handles[1].stats->dropped = 2;
    // Compares the complete text, so a renamed, added or lost key fails here. The batch and retry
    // numbers are the defaults of the settings structs, as the YAML sets neither.
    EXPECT_EQ(json_text(siem_status(&exporter)),
              R"({"batch":{"flush_secs":5,"max_bytes":1000000,"max_events":100},"enabled":true,"host":"edge-1",)"
              R"("retry":{"initial_ms":500,"max_attempts":6,"max_ms":30000},"sinks":[)"
              R"({"batches":0,"dropped":0,"failed":0,"kind":"syslog","last_error":null,"last_ok_at":null,)"
              R"("name":"syslog-1","queued":0,"retried":0,"sent":0,"streams":["audit","alerts","logs"]},)"
              R"({"batches":0,"dropped":2,"failed":0,"kind":"webhook",)"
              R"j("last_error":"HTTP 503 Service Unavailable: (empty body)","last_ok_at":null,)j"
              R"("name":"webhook-2","queued":0,"retried":0,"sent":0,"streams":["alerts"]}],)"
              R"("streams":{"alerts":true,"audit":true,"log_level":"warn","logs":true}})");
    // Ends the workers while the fake clock they were launched with still exists.
    stop_siem_export(exporter, system_siem_clock());
    EXPECT_EQ(json_text(siem_status(nullptr)), R"({"enabled":false,"sinks":[]})");
}

TEST(SiemService, TestDeliveryUsesFreshSinksAndLeavesTheCountersAlone) {
    FakeClock clock;
    std::vector<std::shared_ptr<SinkRecord>> records;
    auto launched = launch_siem_export(
        config("{enabled: true, sinks: [{kind: webhook, url: 'http://up'}, {kind: webhook, url: 'http://down'}]}"),
        "h", Builder{&clock, &records}, &clock);
    auto& exporter = *std::get<std::unique_ptr<SiemExporter>>(launched);
    // Gets its own builder writing to the same list, which puts the fresh sinks at indexes 2 and
    // 3, behind the two of the launch.
    auto outcome = siem_send_test(&exporter, Builder{&clock, &records});
    ASSERT_EQ(records.size(), 4u);  // two for the workers, two fresh ones
    ASSERT_EQ(records[2]->batches.size(), 1u);
    EXPECT_TRUE(records[0]->batches.empty());
    // One failing sink makes the overall `ok` false, yet the sink that worked keeps its own true
    // result. The scripted error is of the retryable sort and is still reported as the outcome.
    EXPECT_EQ(json_text(siem_test_reply(outcome)),
              R"({"ok":false,"results":[{"ok":true,"sink":"webhook-1"},)"
              R"({"error":"connect to down:80: Connection refused","ok":false,"sink":"webhook-2"}]})");
    for (const auto& h : exporter.handles) {
        // The counters are unsigned, so barring wrap-around the sum is 0 only if each of the three
        // is.
        EXPECT_EQ(h.stats->sent + h.stats->failed + h.stats->retried, 0u);
        EXPECT_FALSE(h.stats->last_error());
    }
    stop_siem_export(exporter, system_siem_clock());
}

TEST(SiemService, TestReplyWhileOff) {
    // Without an exporter the outcome holds the message string instead of results, and the reply
    // turns it into a single entry under the sink name "config".
    auto outcome = siem_send_test(nullptr);
    EXPECT_EQ(json_text(siem_test_reply(outcome)),
              R"j({"ok":false,"results":[{"error":"SIEM export is not enabled (insight.siem)","ok":false,)j"
              R"("sink":"config"}]})");
    // An empty result list is not a success, although no sink in it failed.
    EXPECT_EQ(json_text(siem_test_reply(SiemTestResults{})), R"({"ok":false,"results":[]})");
}

TEST(SiemService, StopReturnsAfterItsLimitWhileAWorkerBacksOff) {
    FakeClock clock;
    std::vector<std::shared_ptr<SinkRecord>> records;
    // With two attempts allowed, the first failure leads to one back-off of 30000 ms, ten times
    // the 3 s the stop waits by default.
    auto cfg = config("{enabled: true, retry: {initial_ms: 30000, max_ms: 30000, max_attempts: 2},"
                      " sinks: [{kind: webhook, url: 'http://down'}]}");
    auto launched = launch_siem_export(cfg, "h", Builder{&clock, &records}, &clock);
    auto& exporter = *std::get<std::unique_ptr<SiemExporter>>(launched);
    // Held before the event goes out, so the worker cannot pass its back-off before the stop is
    // tried.
    clock.hold();
    exporter.emit(SiemEvent::create(SiemStream::audit, 6, "m", {}));
    clock.wait_for_sleeper();  // in the 30 s back-off
    const auto before = clock.since_start();
    EXPECT_FALSE(stop_siem_export(exporter, clock));
    // Both readings come from the fake clock, so the limit can be checked exactly: the stop used
    // up its 3000 ms and no more.
    EXPECT_EQ(clock.since_start() - before, 3000ms);
    // The worker's back-off is the only sleep on record; the waiting done by the stop is not
    // listed as one.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{30000ms});
    // Let the abandoned worker finish before its clock goes away.
    clock.release();
    for (;;) {
        // The bell is read before the counter. If the worker ends between the check and the wait,
        // the value no longer equals `seen` and the wait returns; reading it after the check could
        // miss that ring and block for good, as there is no deadline.
        const auto seen = exporter.ended_bell->value();
        if (exporter.ended->load() == 1) break;
        exporter.ended_bell->wait(seen, std::nullopt);
    }
}

TEST(SiemService, StopDrainsEveryQueue) {
    FakeClock clock;
    std::vector<std::shared_ptr<SinkRecord>> records;
    auto launched = launch_siem_export(config(kTwoSinks), "h", Builder{&clock, &records}, &clock);
    auto& exporter = *std::get<std::unique_ptr<SiemExporter>>(launched);
    // Idle workers end at once; the real clock lets the stop see that.
    EXPECT_TRUE(stop_siem_export(exporter, system_siem_clock()));
    // The queues no longer take events after the stop. Both sinks subscribe to alerts, so each of
    // the three late events is counted as dropped once per sink.
    for (int i = 0; i < 3; ++i) exporter.emit(SiemEvent::create(SiemStream::alerts, 4, "late", {}));
    EXPECT_EQ(exporter.handles[0].stats->dropped, 3u);
    EXPECT_EQ(exporter.handles[1].stats->dropped, 3u);
}

}  // namespace
}  // namespace kelm::siem
