/*
 * Feeds made-up JetStream messages to a NatsIngestState, with no server, and checks both the
 * records that come out and the acknowledgement each message ends with. A Fixture owns the state
 * and an AckLog; its feed wraps each message around a FakeMessage that writes to that log, and
 * take collects the records a test then settles. Acknowledgements are published from another
 * thread, so tests poll the log with wait_for before they compare. Feed and take get their times
 * as offsets from a fixed start, so minutes of silence pass without real waiting.
 */
#include "sources/nats/nats_ingest.hpp"

#include <atomic>
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "core/machine_record_weight.hpp"

namespace kelm::sources::nats {
namespace {

using namespace std::chrono_literals;

// What the fake messages were told, in order.
struct AckLog {
    // Guards the lists and the two confirmation flags, which the test thread and the acknowledging
    // thread both touch. It is not recursive, so a test holding it must not call kinds_of or
    // let_confirms_go.
    std::mutex mutex;
    std::vector<std::pair<std::string, AckKind>> sent;
    // Message id and delay in seconds, written for naks only; the other kinds leave no entry here.
    std::vector<std::pair<std::string, std::int64_t>> nak_delays;
    // Atomic because tests flip it without taking the mutex while the acknowledging thread may be
    // reading it.
    std::atomic<bool> fail_publish = false;
    // While held, a confirmation waits (at most 5 s) until it is let go;
    // whether one gave up waiting.
    bool hold_confirms = false;
    bool confirm_gave_up = false;
    std::condition_variable confirms_let_go;

    // The flag changes under the mutex so that a waiter cannot check it, miss the notification and
    // then sleep on. Notifying after the lock is released lets the woken thread take the mutex at
    // once.
    void let_confirms_go() {
        {
            std::lock_guard lock(mutex);
            hold_confirms = false;
        }
        confirms_let_go.notify_all();
    }

    // Returns a copy in publishing order, so the caller can compare it while further
    // acknowledgements arrive. An id nobody acknowledged gives an empty vector, which tests use to
    // show that nothing was sent yet.
    std::vector<AckKind> kinds_of(const std::string& id) {
        std::lock_guard lock(mutex);
        std::vector<AckKind> out;
        for (auto& [who, k] : sent)
            if (who == id) out.push_back(k);
        return out;
    }
};

// Stands in for a server message and keeps only a reference to the log, so the log has to outlive
// every message made with it.
class FakeMessage : public JsMessage {
public:
    FakeMessage(std::string id, AckLog& log) : id_(std::move(id)), log_(log) {}
    Result<void> publish_ack(AckKind kind, std::chrono::seconds delay) override {
        std::lock_guard lock(log_.mutex);
        // Fails before anything is recorded, so a refused publish leaves no entry in sent and
        // kinds_of stays empty for that message.
        if (log_.fail_publish) return fail("connection closed");
        log_.sent.emplace_back(id_, kind);
        if (kind == AckKind::nak) log_.nak_delays.emplace_back(id_, delay.count());
        return {};
    }
    // Ignores the timeout it is given and waits by the log's own flag. The wait releases the
    // mutex, so the test can still read the log meanwhile. Giving up is reported through
    // confirm_gave_up alone; the result is a success either way.
    Result<void> confirm(std::chrono::milliseconds) override {
        std::unique_lock lock(log_.mutex);
        if (!log_.confirms_let_go.wait_for(lock, std::chrono::seconds(5), [&] { return !log_.hold_confirms; }))
            log_.confirm_gave_up = true;
        return {};
    }
    // The log's address serves as the link, so messages of one fixture report the same link and
    // those of two fixtures report different ones.
    const void* link() const override { return &log_; }

private:
    std::string id_;
    AckLog& log_;
};

// The limit only ends a test whose event never comes; a loaded machine may
// take long to deliver one that does.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once and a condition
    // already true returns without sleeping. It runs with no lock held, which leaves it free to
    // call kinds_of.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Mode comes before data type here, the reverse of the struct's order, so a test can pick a mode
// without naming a data type.
bus::NatsDevice device(std::string id, std::string subject, bus::IngestMode mode = bus::IngestMode::latest,
                       std::optional<std::string> data_type = std::nullopt) {
    return bus::NatsDevice{std::move(id), std::move(subject), std::move(data_type), mode};
}

// One ingest state with its log and start time. A test that needs other timing or another weight
// bound builds a second Fixture, since both are fixed at construction.
struct Fixture {
    explicit Fixture(std::vector<bus::NatsDevice> devices, IngestTiming timing = {},
                     std::size_t queued_bytes_bound = kQueuedBytesBound)
        : t0(std::chrono::steady_clock::now()), state(std::move(devices), t0, timing, queued_bytes_bound) {}

    // Runs handle_message on the calling thread. The mode is that of the consumer delivering the
    // message and may differ from the device's own, which one test relies on. A delivered count of
    // 1 means a first delivery; at is the arrival time, counted from t0.
    void feed(const std::string& id, const std::string& subject, const std::string& payload,
              bus::IngestMode mode = bus::IngestMode::latest, std::int64_t delivered = 1, std::chrono::seconds at = 0s,
              std::uint64_t stream_sequence = 0) {
        IngestMessage m;
        m.subject = subject;
        m.payload = payload;
        m.delivered = delivered;
        m.stream_sequence = stream_sequence;
        m.timestamp = core::Instant::from_unix_millis(1'700'000'000'000);
        m.handle = std::make_unique<FakeMessage>(id, log);
        state.handle_message(std::move(m), mode, t0 + at);
    }
    // The test supplies both clocks: the steady one moves only by at and decides when a slot
    // counts as silent, while the wall-clock instant stays the same in every call.
    std::vector<AckedRecord> take(std::chrono::seconds at = 0s) {
        return state.take_records(t0 + at, core::Instant::from_unix_millis(1'700'000'000'000));
    }

    // Declared before the state and therefore destroyed after it: messages the state still holds
    // refer to this log and may write to it as they are let go.
    AckLog log;
    // Has to stay ahead of state, because members are initialised in declaration order and state's
    // constructor reads it.
    SteadyTime t0;
    NatsIngestState state;
};

TEST(NatsSubjects, MatchingAndWildcards) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    // The less obvious rows: ">" needs at least one token, so "a.>" does not match "a"; a ">" in
    // the middle ends the comparison, so "a.>.c" matches "a.x"; and empty tokens compare like
    // others, so "a..b" matches itself.
    const Case cases[] = {
        {"a.*", "a.b", true},      {"a.*", "a", false},
        {"a.*", "a.b.c", false},   {"a.>", "a.b", true},
        {"a.>", "a.b.c", true},    {"a.>", "a", false},
        {"a.>.c", "a.x", true},    {"a", "a", true},
        {"a", "a.b", false},       {"a", "b", false},
        {"a..b", "a..b", true},    {"a.*.c", "a.x.c", true},
        {"a.*.c", "a.x.d", false}, {">", "anything.at.all", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subject_matches(c.pattern, c.subject), c.matches) << c.pattern << " " << c.subject;
    // A star is a wildcard only as a whole token; in "a*" it is an ordinary character, so that
    // subject counts as concrete.
    EXPECT_TRUE(subject_has_wildcard("plant.*.temp"));
    EXPECT_TRUE(subject_has_wildcard("plant.>"));
    EXPECT_FALSE(subject_has_wildcard("plant.a*.temp"));
}

TEST(NatsAckDelay, GrowsWithTheDeliveryCountUpToAMinute) {
    // The delay is two to the power of the delivery count, held between 2 and 60 seconds: 5 gives
    // 32, and 6 would give 64 but is cut to 60. Zero and negative counts are treated as 1, and the
    // two extreme values show that no huge exponent is ever computed.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {-5, 2},
        {0, 2},
        {1, 2},
        {2, 4},
        {3, 8},
        {4, 16},
        {5, 32},
        {6, 60},
        {7, 60},
        {1'000'000, 60},
        {std::numeric_limits<std::int64_t>::max(), 60},
        {std::numeric_limits<std::int64_t>::min(), 2},
    };
    for (auto [delivered, delay] : cases) EXPECT_EQ(nak_delay_seconds(delivered), delay) << delivered;
}

TEST(NatsIngest, OutcomesChooseTheAcknowledgement) {
    // Stream mode, because all five messages share one subject and a latest device would keep just
    // the newest of them.
    Fixture f({device("d", "s.d", bus::IngestMode::stream)});
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    f.feed("done", "s.d", "1", bus::IngestMode::stream);
    f.feed("failed", "s.d", "2", bus::IngestMode::stream);
    // The last argument is the delivery count, from which the nak delay follows: 1 gives 2 s, 6
    // gives 60 s, and the 3 of the message below gives 8 s.
    f.feed("retry1", "s.d", "3", bus::IngestMode::stream, 1);
    f.feed("retry6", "s.d", "4", bus::IngestMode::stream, 6);
    f.feed("dropped", "s.d", "5", bus::IngestMode::stream, 3);
    auto records = f.take();
    ASSERT_EQ(records.size(), 5U);
    // Taking a record acknowledges nothing; the message stays open until its record's ack is
    // settled or dropped.
    for (auto& r : records) {
        ASSERT_TRUE(r.ack);
        EXPECT_TRUE(f.log.kinds_of("done").empty());
    }
    records[0].ack->settle(core::AckOutcome::Done);
    records[1].ack->settle(core::AckOutcome::Failed);
    records[2].ack->settle(core::AckOutcome::Retry);
    records[3].ack->settle(core::AckOutcome::Retry);
    // Letting the ack go without an outcome counts as a retry, so a record lost on its way to a
    // sink is delivered again instead of vanishing.
    records[4].ack.reset();  // dropped unsettled
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("dropped").size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("retry6").size() == 1; }));
    EXPECT_EQ(f.log.kinds_of("done"), std::vector{AckKind::ack});
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("failed").size() == 1; }));
    EXPECT_EQ(f.log.kinds_of("failed"), std::vector{AckKind::term});
    // nak_delays is read directly here, so the lock is needed. It is held to the end of the test,
    // which is why no kinds_of call may follow.
    std::lock_guard lock(f.log.mutex);
    std::map<std::string, std::int64_t> delays(f.log.nak_delays.begin(), f.log.nak_delays.end());
    EXPECT_EQ(delays, (std::map<std::string, std::int64_t>{{"retry1", 2}, {"retry6", 60}, {"dropped", 8}}));
    EXPECT_EQ(f.state.terminated.load(), 1U);
    // Two retries and the dropped ack; the counter does not tell them apart.
    EXPECT_EQ(f.state.redelivered.load(), 3U);
    const auto lines = log.lines();
    // Whole lines are compared, so the count in the text matters: the warning was written when the
    // first message went back, though three had gone by the end.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning: NATS ingest: 1 message(s) returned to JetStream for redelivery (sink failure, "
                         "overflow or shutdown)"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning: NATS ingest: 1 message(s) terminated (pipeline failure a retry cannot fix; see "
                         "engine.stats in /api/status)"),
              1);
}

// A latest device keeps the newest message of a subject by its place in the
// stream, not by when it arrived: an older one redelivered after a retry
// never stands in for a newer one, waiting or already taken.
TEST(NatsIngest, ARedeliveredOlderMessageNeverReplacesANewerOne) {
    struct Feed {
        const char* id;
        std::uint64_t sequence;
        std::int64_t delivered;
        bool take_and_settle = false;  // taken and settled done right after it is fed
    };
    const struct {
        const char* name;
        std::vector<Feed> feeds;
        std::vector<std::string> taken;  // the values taken at the end
        // The kinds expected for each id. An empty list means the message must still be
        // unacknowledged while its record waits to be settled; an id that is not listed is not
        // checked.
        std::vector<std::pair<std::string, std::vector<AckKind>>> acks;
    } cases[] = {
        {"an older one back while a newer one waits", {{"m2", 2, 1}, {"m1", 1, 2}}, {"m2"}, {{"m1", {AckKind::ack}}}},
        {"a newer one after an older one", {{"m1", 1, 1}, {"m2", 2, 1}}, {"m2"}, {{"m1", {AckKind::ack}}}},
        {"an older one back after the newer one was taken",
         {{"m2", 2, 1, true}, {"m1", 1, 3}},
         {},
         {{"m1", {AckKind::ack}}, {"m2", {AckKind::ack}}}},
        {"an older one back alone", {{"m1", 1, 2}}, {"m1"}, {{"m1", {}}}},
        // A stream made anew counts from 1 again: a first delivery is new.
        {"a first delivery of a lower place", {{"m5", 5, 1, true}, {"n1", 1, 1}}, {"n1"}, {{"n1", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({device("d", "s.d")});
        for (const auto& feed : c.feeds) {
            // The id doubles as the payload, so the values taken later tell which message won.
            f.feed(feed.id, "s.d", feed.id, bus::IngestMode::latest, feed.delivered, 0s, feed.sequence);
            if (!feed.take_and_settle) continue;
            auto taken = f.take();
            ASSERT_EQ(taken.size(), 1U);
            taken[0].ack->settle(core::AckOutcome::Done);
        }
        auto records = f.take();
        std::vector<std::string> values;
        // These payloads are not JSON and the device names no data type, so the value is the
        // payload text as a string.
        for (const auto& r : records) values.push_back(r.record.metadata.at("value").get<std::string>());
        EXPECT_EQ(values, c.taken);
        for (const auto& [id, kinds] : c.acks) {
            // Only an expected acknowledgement can be waited for. For an empty list the comparison
            // below runs at once.
            if (!kinds.empty()) ASSERT_TRUE(wait_for([&, id = id] { return !f.log.kinds_of(id).empty(); }));
            EXPECT_EQ(f.log.kinds_of(id), kinds) << id;
        }
        // Settled so that the records do not go back as unsettled ones when the vector is
        // destroyed.
        for (auto& r : records) r.ack->settle(core::AckOutcome::Done);
    }
}

TEST(NatsIngest, InProgressKeepsALongRecordAliveUntilItsOutcome) {
    IngestTiming timing;
    // This period runs in real time, unlike the offsets given to feed and take, so it is kept
    // short.
    timing.in_progress_every = 100ms;
    Fixture f({device("d", "s.d")}, timing);
    // A settled message first leaves the acknowledging thread idle, waiting
    // with nothing tracked: a message tracked then must still get notices.
    f.feed("warm", "s.d", "0");
    f.take()[0].ack->settle(core::AckOutcome::Done);
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("warm") == std::vector{AckKind::ack}; }));
    f.feed("slow", "s.d", "1");
    // Matches no device, so it yields no record and the take below returns the slow one alone.
    f.feed("quick", "s.e.unmatched", "1");
    auto records = f.take();
    ASSERT_EQ(records.size(), 1U);
    // Three periods' worth of in-progress notices, however long the loaded
    // machine takes to send them, then the outcome.
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("slow").size() >= 3; }));
    records[0].ack->settle(core::AckOutcome::Done);
    ASSERT_TRUE(
        wait_for([&] { return !f.log.kinds_of("slow").empty() && f.log.kinds_of("slow").back() == AckKind::ack; }));
    // At least three notices and the closing acknowledgement make four entries or more. The loop
    // covers all but the last: with four entries it checks 0 to 2.
    const auto kinds = f.log.kinds_of("slow");
    ASSERT_GE(kinds.size(), 4U);
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], AckKind::in_progress) << i;

    // An outcome within the period: one acknowledgement, no in-progress. The
    // period is an hour here, so a loaded machine cannot outlast it.
    IngestTiming hourly;
    hourly.in_progress_every = 1h;
    Fixture g({device("d", "s.d")}, hourly);
    g.feed("fast", "s.d", "2");
    auto next = g.take();
    ASSERT_EQ(next.size(), 1U);
    next[0].ack->settle(core::AckOutcome::Done);
    ASSERT_TRUE(wait_for([&] { return !g.log.kinds_of("fast").empty(); }));
    EXPECT_EQ(g.log.kinds_of("fast"), std::vector{AckKind::ack});
}

TEST(NatsIngest, LatestKeepsTheNewestAndStreamReturnsTheOldestWhenFull) {
    Fixture f({device("l", "p.l"), device("s", "p.s", bus::IngestMode::stream)});
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    // One subject, so each message replaces the one waiting: 0 to 3 are acknowledged as superseded
    // and 4 stays.
    for (int i = 0; i < 5; ++i) f.feed("l" + std::to_string(i), "p.l", std::to_string(i));
    // Two more than the queue holds. With a bound of 1024 that is s0 to s1025, so s0 and s1 are
    // pushed out and returned while s2 becomes the oldest left.
    for (std::size_t i = 0; i < kStreamQueueBound + 2; ++i)
        f.feed("s" + std::to_string(i), "p.s", std::to_string(i), bus::IngestMode::stream);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("l" + std::to_string(i)) == std::vector{AckKind::ack}; }));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("s" + std::to_string(i)) == std::vector{AckKind::nak}; }));
    EXPECT_EQ(f.state.overflowed.load(), 2U);
    auto records = f.take();
    // One latest record and a full stream queue. Devices come out in the order they were
    // configured, so the latest one is first.
    ASSERT_EQ(records.size(), 1 + kStreamQueueBound);
    EXPECT_EQ(records[0].record.metadata.at("value"), "4");
    EXPECT_EQ(records[1].record.metadata.at("value"), "2");
    EXPECT_EQ(records.back().record.metadata.at("value"), std::to_string(kStreamQueueBound + 1));
    const auto lines = log.lines();
    // Two entries overflowed but the warning is expected once, so a steady overflow does not write
    // a line per message.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning: NATS ingest: device s queue full (1024), oldest entry returned to JetStream; "
                         "consumers are slower than ingest"),
              1);
}

// The queues hold a bounded weight, whatever the count bounds allow: past
// it a stream message waits in JetStream (returned for a delayed
// redelivery) and a latest one is dropped; once the records are taken the
// queues take messages again.
TEST(NatsIngest, TheQueuesHoldABoundedWeight) {
    // A JSON array holding one long string, 1004 characters in all, so the payload outweighs any
    // small fixed cost.
    const std::string payload = "[\"" + std::string(1000, 'x') + "\"]";
    // A queued message weighs its parsed value plus its raw text; counting one of them alone would
    // place the bounds below wrongly.
    const std::size_t weight = core::json_value_weight(nlohmann::json::parse(payload)) + payload.size();
    for (const auto mode : {bus::IngestMode::stream, bus::IngestMode::latest}) {
        SCOPED_TRACE(mode_word(mode));
        Fixture f({device("d", "p.>", mode)}, {}, 3 * weight);
        // Each message has a subject of its own, otherwise the latest device would replace its
        // waiting message and never reach the bound. Three weights fit, so m0 to m2 go in and m3
        // and m4 are refused.
        for (int i = 0; i < 5; ++i) f.feed("m" + std::to_string(i), "p." + std::to_string(i), payload, mode);
        // A refused stream message must come back later, hence a nak. A refused latest message is
        // given up, hence an ack that stops its redelivery.
        const AckKind refused = mode == bus::IngestMode::stream ? AckKind::nak : AckKind::ack;
        for (int i = 3; i < 5; ++i)
            ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("m" + std::to_string(i)) == std::vector{refused}; }));
        EXPECT_EQ(f.state.queued(), 3U);
        EXPECT_EQ(f.take().size(), 3U);
        // Taking the records gave their weight back; without that this message would be refused
        // like m3.
        f.feed("again", "p.9", payload, mode);
        EXPECT_EQ(f.state.queued(), 1U);
    }
    // Alone, a message over the bound still goes in: refused, it would come
    // back refused on every delivery.
    Fixture alone({device("d", "p.>", bus::IngestMode::stream)}, {}, weight / 2);
    // About twice the bound, and accepted because the queue is empty.
    alone.feed("big", "p.1", payload, bus::IngestMode::stream);
    EXPECT_EQ(alone.state.queued(), 1U);
}

// A stream message refused for weight holds the consumer until records are
// taken: pulling on would only have more refused.
TEST(NatsIngest, AWeightRefusalHoldsTheStreamConsumerUntilRecordsAreTaken) {
    const std::string payload = "[\"" + std::string(1000, 'x') + "\"]";
    const std::size_t weight = core::json_value_weight(nlohmann::json::parse(payload)) + payload.size();
    // Room for one and a half messages: m0 fits, and m1 would bring the total to two weights.
    Fixture f({device("d", "p.>", bus::IngestMode::stream)}, {}, weight + weight / 2);
    f.feed("m0", "p.0", payload, bus::IngestMode::stream);
    f.feed("m1", "p.1", payload, bus::IngestMode::stream);
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("m1") == std::vector{AckKind::nak}; }));
    // Runs on its own thread because the call is expected to block. The future's destructor waits
    // for that thread, so the fixture it refers to, declared earlier, is still alive until the
    // call has returned.
    auto waited = std::async(std::launch::async, [&] { f.state.wait_for_room(bus::IngestMode::stream, 10); });
    // Still blocked after 200 ms; the take below is what lets it go.
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(f.take().size(), 1U);
    EXPECT_EQ(waited.wait_for(60s), std::future_status::ready);
}

// Acknowledged with the settled messages, off the consumer's thread: a
// confirmation round trip for each, one after another, would let a busy
// subject nobody reads hold up the devices' own messages.
TEST(NatsIngest, UnwantedMessagesAreAcknowledgedWithTheSettledOnes) {
    Fixture f({device("l", "p.l"), device("s", "p.s", bus::IngestMode::stream)});
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    f.feed("nobody", "p.x", "1");
    // The subject belongs to the stream device but arrives through the latest consumer, so no
    // device takes it.
    f.feed("other-mode", "p.s", "1", bus::IngestMode::latest);
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("nobody") == std::vector{AckKind::ack}; }));
    // The consumer hands them over and goes on while their confirmation waits.
    {
        std::lock_guard lock(f.log.mutex);
        f.log.hold_confirms = true;
    }
    // let_confirms_go runs only after this call returns. If feed itself waited for the
    // confirmation, it would sit out the five seconds and set confirm_gave_up.
    f.feed("nobody again", "p.x", "2");
    f.log.let_confirms_go();
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("nobody again") == std::vector{AckKind::ack}; }));
    {
        std::lock_guard lock(f.log.mutex);
        EXPECT_FALSE(f.log.confirm_gave_up) << "the consumer waited for the confirmation";
    }
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("other-mode") == std::vector{AckKind::ack}; }));
    // Counts the two messages on p.x. The one on p.s is acknowledged too, but its subject does
    // belong to a device, so it is neither counted nor logged as unmatched.
    EXPECT_EQ(f.state.unmatched.load(), 2U);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: NATS ingest: subject 'p.x' matches no configured device; 1 unmatched "
                                       "message(s) so far"});
    EXPECT_TRUE(f.take().empty());
}

TEST(NatsIngest, AMessageForTwoDevicesIsAcknowledgedByItsWorstPart) {
    // Both patterns match p.x, so one message becomes two records that share a single
    // acknowledgement.
    Fixture f({device("a", "p.*"), device("b", "p.>")});
    f.feed("m", "p.x", "1");
    auto records = f.take();
    ASSERT_EQ(records.size(), 2U);
    records[0].ack->settle(core::AckOutcome::Done);
    // That nothing happens cannot be polled for, so this waits a fixed time. An early ack arriving
    // even later would still fail the test, since the last check wants the nak to be the sole
    // entry.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(f.log.kinds_of("m").empty());
    records[1].ack->settle(core::AckOutcome::Retry);
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("m") == std::vector{AckKind::nak}; }));
}

TEST(NatsIngest, RecordsOfEachPayloadShape) {
    Fixture f({device("t", "plant.*.temp"), device("press-1", "p.press", bus::IngestMode::latest, "json"),
               device("n", "p.n", bus::IngestMode::latest, "number"), device("", "p.anon")});
    f.feed("a", "plant.a.temp", "1");
    f.feed("b", "plant.b.temp", "2");
    auto wild = f.take();
    ASSERT_EQ(wild.size(), 2U);
    // A wildcard device reports one machine per concrete subject, with the subject appended to its
    // id; the name stays the plain device id.
    EXPECT_EQ(wild[0].record.machine.id, "t:plant.a.temp");
    EXPECT_EQ(wild[0].record.machine.name, "t");
    EXPECT_EQ(wild[0].record.metadata.at("subject"), "plant.a.temp");
    EXPECT_EQ(wild[1].record.machine.id, "t:plant.b.temp");
    EXPECT_EQ(wild[0].record.source, "nats");
    EXPECT_EQ(wild[0].record.timestamp, core::Instant::from_unix_millis(1'700'000'000'000));

    // A payload already shaped like a machine record is passed through, but the configured device
    // id replaces its machine id and "nats" its source. The replaced id survives as
    // payload_machine_id, next to the payload's own name and metadata.
    const std::string canonical =
        R"({"source":"x","timestamp":"2024-01-01T00:00:00Z","machine":{"id":"m7","name":"Press"},)"
        R"("status":{"state":"idle"},"axes":[],"metadata":{"k":1}})";
    f.feed("c", "p.press", canonical);
    auto passed = f.take();
    ASSERT_EQ(passed.size(), 1U);
    EXPECT_EQ(passed[0].record.machine.id, "press-1");
    EXPECT_EQ(passed[0].record.machine.name, "Press");
    EXPECT_EQ(passed[0].record.source, "nats");
    EXPECT_EQ(passed[0].record.metadata.at("payload_machine_id"), "m7");
    EXPECT_EQ(passed[0].record.metadata.at("subject"), "p.press");
    EXPECT_EQ(passed[0].record.metadata.at("k"), 1);

    // With the payload's id equal to the device id nothing is replaced, so payload_machine_id is
    // left out.
    std::string same = canonical;
    same.replace(same.find("m7"), 2, "press-1");
    f.feed("d", "p.press", same);
    auto own = f.take();
    EXPECT_EQ(own[0].record.metadata.count("payload_machine_id"), 0U);

    // A list of records is not unpacked: it becomes the value of one record under the device's id.
    f.feed("e", "p.press", "[" + canonical + "]");
    auto array = f.take();
    EXPECT_TRUE(array[0].record.metadata.at("value").is_array());
    EXPECT_EQ(array[0].record.machine.id, "press-1");

    // A payload that fails to decode still yields a record, with a null value, the error text and
    // bad quality, so the failure reaches the consumers of the data.
    f.feed("g", "p.n", "abc");
    auto bad = f.take();
    EXPECT_EQ(bad[0].record.metadata.at("value"), nullptr);
    EXPECT_EQ(bad[0].record.metadata.at("error"), "payload is not a number: abc");
    EXPECT_EQ(bad[0].record.quality, core::DataQuality::bad);
    const auto descriptors = f.state.device_descriptors(f.t0);
    // Descriptors follow the configured order, so index 2 is device n.
    EXPECT_EQ(descriptors[2].last_error, "payload is not a number: abc");

    f.feed("h", "p.anon", "x");
    EXPECT_EQ(f.take()[0].record.machine.id, "unknown");
}

TEST(NatsIngest, SilentSlotsReportOfflineOncePerMinute) {
    Fixture f({device("d", "p.d"), device("w", "p.*.w")});
    // Silence is reported once a full 60 s have passed: nothing at 59, both devices at 60, and
    // again at 120.
    EXPECT_TRUE(f.take(59s).empty());
    auto first = f.take(60s);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].record.machine.id, "d");
    EXPECT_EQ(first[0].record.metadata.at("error"), "No data received yet");
    EXPECT_EQ(first[1].record.machine.id, "w");
    EXPECT_FALSE(first[1].record.machine.name);
    // No message stands behind an offline report, so there is nothing to acknowledge.
    EXPECT_FALSE(first[0].ack);
    EXPECT_TRUE(f.take(119s).empty());
    EXPECT_EQ(f.take(120s).size(), 2U);

    f.feed("m", "p.d", "1", bus::IngestMode::latest, 1, 130s);
    EXPECT_EQ(f.take(131s).size(), 1U);
    // "d" is silent only from 130 s.
    for (const auto& r : f.take(189s)) EXPECT_NE(r.record.machine.id, "d");
    // Device d was last heard at 130, so its report is due from 190. Its error text now differs
    // because data did arrive once.
    auto later = f.take(191s);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later[0].record.metadata.at("error"), "No recent data");

    // A wildcard device's own slot goes on reporting beside its subjects'.
    f.feed("a", "p.a.w", "1", bus::IngestMode::latest, 1, 200s);
    ASSERT_EQ(f.take(200s).size(), 1U);
    // Three slots are due: d, last reported at 191; w's own slot, last reported at 189; and the
    // subject p.a.w, last heard at 200 and so exactly 60 s silent.
    const auto both = f.take(260s);
    ASSERT_EQ(both.size(), 3U);
    EXPECT_EQ(both[1].record.machine.id, "w");
    EXPECT_EQ(both[1].record.metadata.at("error"), "No data received yet");
    EXPECT_EQ(both[2].record.machine.id, "w:p.a.w");
    EXPECT_EQ(both[2].record.metadata.at("error"), "No recent data");
}

// A subject is any bytes to the server; one that is not UTF-8 is dropped and
// acknowledged, so that two such subjects never show as one machine.
TEST(NatsIngest, SubjectsThatAreNotUtf8AreAcknowledgedAndDropped) {
    Fixture f({device("dev", "plant.>", bus::IngestMode::stream)});
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    // Each subject breaks UTF-8 in a different way, so a check that looks only for bad lead bytes
    // would let some of them through. The description also serves as the message id.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a lone bad byte", "plant.\xff"},
        {"an overlong form", "plant.\xc0\xaf"},
        {"a surrogate", "plant.\xed\xa0\x80"},
        {"a sequence cut short", "plant.\xe2\x82"},
        {"a stray continuation byte", "plant.ok\x80"},
    };
    for (const auto& [what, subject] : refused) {
        SCOPED_TRACE(what);
        f.feed(what, subject, "1", bus::IngestMode::stream);
        EXPECT_TRUE(wait_for([&, what = what] { return f.log.kinds_of(what) == std::vector{AckKind::ack}; }));
    }
    EXPECT_EQ(f.state.dropped.load(), refused.size());
    ASSERT_FALSE(log.lines().empty());
    // The offending byte is logged as U+FFFD, the three bytes ef bf bd, which keeps the log line
    // itself valid UTF-8.
    EXPECT_EQ(log.lines().front(),
              "warning: NATS ingest: subject 'plant.\xef\xbf\xbd' is not UTF-8; 1 message(s) dropped so far");

    // A well-formed two-byte character is accepted and appears unchanged in the machine id, so the
    // rule is about encoding and not about ASCII.
    f.feed("valid", "plant.\xc3\xa9", "1", bus::IngestMode::stream);
    const auto records = f.take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].record.machine.id, "dev:plant.\xc3\xa9");
}

TEST(NatsIngest, ADeviceTakesAtMost1024SlotsItsOwnIncluded) {
    Fixture f({device("w", "p.*")});
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    // The device's own slot uses one of the 1024, leaving 1023 for subjects. Numbers 0 to 1022 fit
    // and 1023 is dropped, yet acknowledged so that it does not come back.
    for (std::size_t i = 0; i < kMaxSubjectsPerDevice; ++i) f.feed(std::to_string(i), "p.s" + std::to_string(i), "1");
    const std::string last = std::to_string(kMaxSubjectsPerDevice - 1);
    ASSERT_TRUE(wait_for([&] { return f.log.kinds_of(last) == std::vector{AckKind::ack}; }));
    EXPECT_EQ(f.state.dropped.load(), 1U);
    // Held until the log is read: records let go unsettled go back to
    // JetStream, which logs a line of its own.
    const auto taken = f.take();
    EXPECT_EQ(taken.size(), kMaxSubjectsPerDevice - 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: NATS ingest: device w exceeded 1024 concrete subjects; 1 "
                                                    "message(s) dropped so far"});
}

TEST(NatsIngest, AckFailuresAreCountedAndClearedByTheNextSuccess) {
    Fixture f({device("d", "p.d")});
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    f.log.fail_publish = true;
    // No device matches, so the message is acknowledged without a record having to be taken and
    // settled first.
    f.feed("x", "p.none", "1");
    // The error's text is the last thing a failure writes.
    ASSERT_TRUE(wait_for([&] { return f.state.last_ack_error() == "ack failed: connection closed"; }));
    EXPECT_EQ(f.state.ack_errors.load(), 1U);
    EXPECT_TRUE(f.state.ack_failing.load());
    EXPECT_EQ(log.lines().back(), "warning: NATS ack failed (connection closed); 1 ack error(s) so far");
    f.log.fail_publish = false;
    f.feed("y", "p.none", "1");
    // A successful publish clears both the error text and the failing flag, so the state shows the
    // present condition and not the last failure.
    ASSERT_TRUE(wait_for([&] { return !f.state.last_ack_error(); }));
    EXPECT_FALSE(f.state.ack_failing.load());
}

TEST(NatsIngest, DrainHandsBackEveryQueuedPart) {
    Fixture f({device("s", "p.s", bus::IngestMode::stream)});
    for (int i = 0; i < 3; ++i) f.feed("m" + std::to_string(i), "p.s", "1", bus::IngestMode::stream);
    // Drain hands out the acknowledgement parts without building records. Each still needs an
    // outcome; a retry sends its message back to JetStream.
    auto parts = f.state.drain();
    ASSERT_EQ(parts.size(), 3U);
    for (auto& p : parts) p.settle(core::AckOutcome::Retry);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(wait_for([&] { return f.log.kinds_of("m" + std::to_string(i)) == std::vector{AckKind::nak}; }));
    // The queue no longer holds the drained messages, so none can be delivered as a record and
    // returned as well.
    EXPECT_TRUE(f.take().empty());
}

}  // namespace
}  // namespace kelm::sources::nats
