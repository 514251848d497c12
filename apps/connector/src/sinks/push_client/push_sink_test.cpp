// The push client's start with its store-and-forward queue, and the push
// sink's entries for the status view and the engine's back-pressure.
#include "sinks/push_client/push_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_client/push_client_test_support.hpp"

namespace kelm::sinks::push_client {
namespace {

namespace fs = std::filesystem;
using push_queue::testing::TempDir;

bool logged(const core::test_support::LogCapture& log, const std::string& text) {
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

PushStart start_in(const fs::path& dir) {
    PushStart start;
    start.settings.name = "edge";
    start.data_dir = dir;
    return start;
}

TEST(PushClientStart, QueueOpensDurableOrWarnsWhenOff) {
    TempDir dir;
    {
        core::test_support::LogCapture log("kelm_loom::connector");
        auto client = start_push_client(start_in(dir.path()));
        ASSERT_TRUE(client) << client.error().chain();
        EXPECT_FALSE(fs::exists(dir / "push_queue.db"));
        EXPECT_FALSE((*client)->durable());
        EXPECT_TRUE(logged(log,
                           "Durable push queue is OFF: records not yet delivered are lost on restart or when "
                           "the volatile buffer overflows (set connector.push_queue.enabled: true)"));
    }
    // Records left from an earlier run are counted at the next start.
    for (int run = 0; run < 2; ++run) {
        core::test_support::LogCapture log("kelm_loom::connector");
        auto start = start_in(dir / "state");
        start.settings.push_endpoint = "http://127.0.0.1:9";
        start.queue = push::PushQueueConfig{.enabled = true, .max_quota_mb = 0};
        auto client = start_push_client(std::move(start));
        ASSERT_TRUE(client) << client.error().chain();
        ASSERT_TRUE((*client)->durable());
        const auto path = (dir / "state" / "push_queue.db").string();
        EXPECT_TRUE(logged(log, "Durable push queue enabled (" + path + ", quota 0 MB, on_full evict_oldest, " +
                                    std::to_string(run) + " row(s) pending)"));
        if (run == 0) {
            core::CanonicalMachineData record;
            record.machine.id = "m1";
            ASSERT_TRUE((*client)->enqueue_push_wait({record}));
        }
    }
}

TEST(PushClientStart, AQueueThatCannotBeOpenedIsAnError) {
    TempDir dir;
    fs::create_directories(dir / "push_queue.db");
    auto start = start_in(dir.path());
    start.queue = push::PushQueueConfig{.enabled = true};
    auto client = start_push_client(std::move(start));
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().message.starts_with("durable push queue is enabled (connector.push_queue) but " +
                                                   (dir / "push_queue.db").string() + " cannot be opened: "))
        << client.error().message;
}

TEST(PushSinkStatus, ReadsTheClientAndItsQueue) {
    push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    const PushSink sink(testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue));
    const auto status = sink.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "push");
    EXPECT_EQ(status->backlog, 0u);
    EXPECT_EQ(sink.full_retry_in(), std::nullopt);
    // Stored plus reserved at the quota under block: full.
    std::vector<std::string> filler{push_queue::testing::payload_of(1000)};
    ASSERT_TRUE(queue->enqueue(filler, push_queue::PushRowKind::single, false));
    EXPECT_TRUE(sink.full_retry_in().has_value());
    EXPECT_EQ(PushSink(nullptr).status(), std::nullopt);
}

// `dropped` counts what the queue evicted as well as what it never stored,
// and `connected` follows the failures in a row, which a replay of dead
// letters clears while the last error stays to be read.
TEST(PushSinkStatus, DroppedCountsEvictionsAndConnectedFollowsTheFailuresInARow) {
    push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    auto client = testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue);
    const PushSink sink(client);
    queue->flow_stats().evicted_total = 7;
    // The worker's own state, as its failed attempts leave it.
    auto& state = const_cast<push::PushWorkerState&>(client->worker_state());
    state.consecutive_failures = 2;
    state.set_last_error("HTTP 503");
    auto status = sink.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dropped, 7u);
    EXPECT_FALSE(status->connected);
    client->dead_letters_replayed();
    status = sink.status();
    EXPECT_TRUE(status->connected);
    EXPECT_EQ(status->last_error, "HTTP 503");
}

// A preprocessing push sink over a queue that the filler row keeps full
// under on_full: block until `make_room` takes it out.
struct FullQueueSink {
    // Outlives the writer: the queue's answer, and the channel it completes,
    // may be let go on the writer's thread after a delivery has returned.
    boost::asio::io_context io;
    push_queue::testing::QueueFile file;
    std::shared_ptr<push_queue::PushQueue> queue = file.open(2000, nullptr, true);
    std::shared_ptr<PushClient> client;
    std::unique_ptr<PushSink> sink;

    explicit FullQueueSink(const push::PreProcessConfig& config) {
        std::vector<std::string> filler{push_queue::testing::payload_of(2000)};
        EXPECT_TRUE(queue->enqueue(filler, push_queue::PushRowKind::single, false));
        client = testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue);
        sink = std::make_unique<PushSink>(client, nullptr, std::make_shared<LockedPreprocessor>(config));
    }
    void make_room() {
        auto ready = queue->fetch_ready(10);
        ASSERT_TRUE(ready) << ready.error().chain();
        std::vector<std::int64_t> ids;
        for (const auto& row : *ready) ids.push_back(row.id);
        ASSERT_TRUE(queue->ack(ids));
    }
    // The outcome, once the writer stored whatever was handed over.
    SinkOutcome deliver(const core::CanonicalMachineData& record, bool await_store) {
        io.restart();
        auto answer = boost::asio::co_spawn(io,
                                            sink->deliver(SinkRecord{.source = "line1",
                                                                     .record = record,
                                                                     .timeout = std::chrono::seconds(5),
                                                                     .ack = nullptr,
                                                                     .await_store = await_store}),
                                            boost::asio::use_future);
        io.run();
        auto outcome = answer.get();
        EXPECT_TRUE(testing::wait_for([&] { return queue->flow_stats().bytes_in_transit.load() == 0; }));
        return outcome;
    }
    std::vector<std::string> stored() const {
        return file.side().column("SELECT payload FROM push_queue ORDER BY id");
    }
};

// What a preprocessor that saw each of `records` once, in order, makes of
// them: the payloads a queue that took every record stores.
std::vector<std::string> stored_once(const push::PreProcessConfig& config,
                                     const std::vector<const core::CanonicalMachineData*>& records) {
    push::Preprocessor once(config);
    std::vector<std::string> payloads;
    for (const auto* record : records)
        for (const auto& out : once.process("line1", *record))
            payloads.push_back(core::encode_record_json(out).value());
    return payloads;
}

// One delivery that waits for the store, run on `io` to its end.
SinkOutcome deliver_awaiting_store(boost::asio::io_context& io, PushSink& sink,
                                   const core::CanonicalMachineData& record, std::chrono::milliseconds timeout) {
    io.restart();
    auto answer = boost::asio::co_spawn(
        io,
        sink.deliver(
            SinkRecord{.source = "line1", .record = record, .timeout = timeout, .ack = nullptr, .await_store = true}),
        boost::asio::use_future);
    io.run();
    return answer.get();
}

core::CanonicalMachineData axis_reading(std::int64_t second, double x = 1.0) {
    auto r = testing::record_of("m1", second);
    r.axes.push_back({"X", x, "mm"});
    return r;
}

// A record refused while the queue is full comes again once there is room.
// It must then be stored as if the refusal had not happened: not suppressed
// as the value already sent, nor counted twice in its window; and once taken,
// it is the last sent value and in the window as before. What is stored is
// what a preprocessor that saw each record once gives.
TEST(PushSinkPreprocessing, ARefusedRecordIsStoredWhenOfferedAgain) {
    const push::PreProcessConfig deadband{push::DeadbandConfig{1.0, std::nullopt, {}}, std::nullopt};
    const push::PreProcessConfig windows{std::nullopt, push::AggregationConfig{60, push::AggregationMode::raw}};
    const struct {
        const char* name;
        push::PreProcessConfig config;
        bool await_store;
        // The record taken again, the summary of its window, the later one.
        std::size_t rows;
    } cases[] = {
        {"deadband, hand-off", deadband, false, 1},
        {"deadband, stored confirmation", deadband, true, 1},
        {"aggregation, hand-off", windows, false, 3},
        {"aggregation, stored confirmation", windows, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullQueueSink s(c.config);
        const auto first = axis_reading(5);
        // Unchanged and in the next window.
        const auto later = axis_reading(65);
        const auto refused = s.deliver(first, c.await_store);
        EXPECT_EQ(refused.status, "blocked");
        EXPECT_EQ(refused.message, std::string(kPushBlockedText));
        s.make_room();
        EXPECT_EQ(s.deliver(first, c.await_store).status, "ok");
        EXPECT_EQ(s.deliver(later, c.await_store).status, "ok");

        const auto expected = stored_once(c.config, {&first, &later});
        ASSERT_EQ(expected.size(), c.rows);
        EXPECT_EQ(s.stored(), expected);
        if (c.rows == 3)
            EXPECT_EQ(nlohmann::json::parse(expected[1])["metadata"]["aggregate"]["tags"]["axis.X.position"]["count"],
                      1);
    }
}

// The queue has room for only one of a closed window's summary and the
// record after it. Offered again, that record must bring neither twice: the
// summary is stored once, the record once, as a preprocessor that saw each
// record once gives.
TEST(PushSinkPreprocessing, APartOfAWindowCloseTakenBeforeARefusalIsStoredOnce) {
    const push::PreProcessConfig windows{std::nullopt, push::AggregationConfig{60, push::AggregationMode::raw}};
    const auto first = axis_reading(5);
    const auto later = axis_reading(65);
    const auto expected = stored_once(windows, {&first, &later});
    ASSERT_EQ(expected.size(), 3u);  // the first, its window's summary, the later one
    ASSERT_LT(expected[2].size(), expected[1].size());
    const struct {
        const char* name;
        std::size_t room;  // left after the first record and the filler
        bool summary_kept;
    } cases[] = {
        {"summary taken, record refused", expected[1].size(), true},
        {"summary refused, record would fit", expected[2].size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullQueueSink s(windows);
        s.make_room();
        ASSERT_EQ(s.deliver(first, false).status, "ok");
        const std::string filler = push_queue::testing::payload_of(2000 - expected[0].size() - c.room);
        ASSERT_TRUE(s.queue->enqueue(std::vector<std::string>{filler}, push_queue::PushRowKind::single, false));
        EXPECT_EQ(s.deliver(later, false).status, "blocked");
        std::vector<std::string> held{expected[0], filler};
        if (c.summary_kept) held.push_back(expected[1]);
        ASSERT_EQ(s.stored(), held);

        // Room again: only the filler goes.
        auto ready = s.queue->fetch_ready(10);
        ASSERT_TRUE(ready) << ready.error().chain();
        std::vector<std::int64_t> filler_ids;
        for (const auto& row : *ready)
            if (row.payload == filler) filler_ids.push_back(row.id);
        ASSERT_TRUE(s.queue->ack(filler_ids));
        EXPECT_EQ(s.deliver(later, false).status, "ok");
        EXPECT_EQ(s.stored(), expected);
    }
}

// A record whose write failed after the queue admitted it comes again (its
// source was told to retry). It must then be stored as if the failed attempt
// had not happened: not suppressed as the value already sent, not counted
// twice in its window, and a window summary that went down with it comes
// again. A trigger makes every insert fail while it exists.
TEST(PushSinkPreprocessing, ARecordWhoseWriteFailedIsStoredWhenOfferedAgain) {
    const push::PreProcessConfig deadband{push::DeadbandConfig{1.0, std::nullopt, {}}, std::nullopt};
    const push::PreProcessConfig raw{std::nullopt, push::AggregationConfig{60, push::AggregationMode::raw}};
    const push::PreProcessConfig agg{std::nullopt, push::AggregationConfig{60, push::AggregationMode::agg}};
    const struct {
        const char* name;
        push::PreProcessConfig config;
        // Which of the two records fails once: the first, or the one that
        // closes the first one's window.
        std::size_t failing;
    } cases[] = {
        {"deadband, the first record", deadband, 0},
        {"aggregation raw, the first record", raw, 0},
        {"aggregation agg, the first record", agg, 0},
        {"aggregation raw, the record closing the window", raw, 1},
        {"aggregation agg, the record closing the window", agg, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Outlives the writer: the queue's answer, and the channel it
        // completes, may be let go on the writer's thread after a delivery.
        boost::asio::io_context io;
        push_queue::testing::QueueFile file;
        auto queue = file.open();
        auto client = testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue);
        PushSink sink(client, nullptr, std::make_shared<LockedPreprocessor>(c.config));
        auto deliver = [&](const core::CanonicalMachineData& record) {
            return deliver_awaiting_store(io, sink, record, std::chrono::seconds(30));
        };
        const auto first = axis_reading(5);
        const auto later = axis_reading(65);  // unchanged, in the next window
        const core::CanonicalMachineData* order[] = {&first, &later};
        for (std::size_t i = 0; i < 2; ++i) {
            if (i == c.failing) {
                auto side = file.side();
                side.exec("CREATE TRIGGER refuse BEFORE INSERT ON push_queue "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
                const auto failed = deliver(*order[i]);
                side.exec("DROP TRIGGER refuse");
                EXPECT_EQ(failed.status, "dropped");
                ASSERT_TRUE(failed.message);
                EXPECT_TRUE(failed.message->starts_with("push queue did not store the record: ")) << *failed.message;
            }
            EXPECT_EQ(deliver(*order[i]).status, "ok");
        }

        EXPECT_EQ(file.side().column("SELECT payload FROM push_queue ORDER BY id"),
                  stored_once(c.config, {std::begin(order), std::end(order)}));
    }
}

// A delivery that gives up while its write is still under way: the source
// offers the record again, possibly before that write has failed, and a later
// record of the machine may come first; or the write succeeds after all and
// the next record must meet the state it left. A side transaction holds the
// writes back past each delivery's wait, and a trigger fails them where the
// case says. Each record is offered until it is answered ok where the case
// says, as its source would; what is stored is what a preprocessor that saw
// each record once gives.
TEST(PushSinkPreprocessing, ARecordWhoseWriteOutlivedItsWaitLeavesTheStateItsAnswerMeans) {
    const push::PreProcessConfig deadband{push::DeadbandConfig{1.0, std::nullopt, {}}, std::nullopt};
    const push::PreProcessConfig agg{std::nullopt, push::AggregationConfig{60, push::AggregationMode::agg}};
    const auto baseline = axis_reading(1, 10);
    const auto a = axis_reading(2, 20);
    const auto b = axis_reading(3, 30);
    const auto near_baseline = axis_reading(4, 10.5);
    const auto next_window = axis_reading(65, 20);
    const auto window_after = axis_reading(130, 30);
    using Records = std::vector<const core::CanonicalMachineData*>;
    const struct {
        const char* name;
        push::PreProcessConfig config;
        Records held_back;  // delivered while the writes wait
        bool writes_fail;
        bool offered_again;
        Records then;  // delivered once the writes are done
    } cases[] = {
        {"offered again while its write waits", deadband, {&a, &a}, true, true, {}},
        {"a later record of the machine between", deadband, {&a, &b}, true, true, {}},
        {"stored after all, then a value near the one before", deadband, {&a}, false, false, {&near_baseline}},
        {"stored after all and offered again", deadband, {&a}, false, true, {&near_baseline}},
        {"stored after all, closing a window", agg, {&next_window}, false, false, {&window_after}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        push_queue::testing::QueueFile file;
        auto queue = file.open();
        auto client = testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue);
        PushSink sink(client, nullptr, std::make_shared<LockedPreprocessor>(c.config));
        auto deliver = [&](const core::CanonicalMachineData& record, std::chrono::milliseconds timeout) {
            return deliver_awaiting_store(io, sink, record, timeout);
        };
        ASSERT_EQ(deliver(baseline, std::chrono::seconds(10)).status, "ok");
        auto side = file.side();
        if (c.writes_fail)
            side.exec(
                "CREATE TRIGGER refuse BEFORE INSERT ON push_queue "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        side.exec("BEGIN EXCLUSIVE");
        Records unsent;
        for (const auto* record : c.held_back) {
            std::erase(unsent, record);
            const auto answer = deliver(*record, std::chrono::milliseconds(100));
            if (answer.status == "ok") continue;
            EXPECT_EQ(answer.status, "timeout");
            unsent.push_back(record);
        }
        side.exec("ROLLBACK");
        // The writer answers in order: once another machine's record is
        // answered, the writes held back have been answered.
        ASSERT_EQ(deliver(testing::record_of("m2", 1), std::chrono::seconds(10)).status,
                  c.writes_fail ? "dropped" : "ok");
        if (c.writes_fail) side.exec("DROP TRIGGER refuse");
        if (c.offered_again)
            for (const auto* record : unsent) EXPECT_EQ(deliver(*record, std::chrono::seconds(10)).status, "ok");
        for (const auto* record : c.then) EXPECT_EQ(deliver(*record, std::chrono::seconds(10)).status, "ok");

        Records each_once{&baseline};
        for (const auto* record : c.held_back)
            if (std::find(each_once.begin(), each_once.end(), record) == each_once.end()) each_once.push_back(record);
        each_once.insert(each_once.end(), c.then.begin(), c.then.end());
        EXPECT_EQ(file.side().column("SELECT payload FROM push_queue WHERE payload NOT LIKE '%\"m2\"%' ORDER BY id"),
                  stored_once(c.config, each_once));
    }
}

// A delivery that stops waiting while its records still wait for the writer
// (in its channel or for room there) takes them back: they are not stored
// behind its back once the writer catches up (the caller's retry stores
// them), nor kept waiting, nor is the room they reserved held.
TEST(PushSinkWaiting, ADeliveryThatGivesUpTakesBackWhatTheWriterHasNotTaken) {
    // Outlives the writer: the queue's answer, and the channel it completes,
    // may be let go on the writer's thread after a delivery.
    boost::asio::io_context io;
    push_queue::testing::QueueFile file;
    auto queue = file.open(1u << 20, nullptr, true);
    PushClientOptions options;
    options.writer.channel_capacity = 1;
    auto client = testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue, options);
    PushSink sink(client, nullptr, nullptr);
    auto deliver = [&](const std::string& machine, std::int64_t second, std::chrono::milliseconds timeout) {
        return deliver_awaiting_store(io, sink, testing::record_of(machine, second), timeout).status;
    };
    // The writer's pass waits for the file: the first record is with it
    // (unless its wait ended first), the second fills the channel, the rest
    // wait for room.
    auto side = file.side();
    side.exec("BEGIN EXCLUSIVE");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(deliver(fmt::format("held{}", i), i, std::chrono::milliseconds(50)), "timeout") << i;
    side.exec("ROLLBACK");
    // Answered once everything before it in the line was.
    EXPECT_EQ(deliver("after", 100, std::chrono::seconds(30)), "ok");
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue WHERE payload LIKE '%\"held%' "
                          "AND payload NOT LIKE '%\"held0\"%'"),
              0);
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue WHERE payload LIKE '%\"after\"%'"), 1);
    EXPECT_EQ(queue->flow_stats().bytes_in_transit.load(), 0);
}

}  // namespace
}  // namespace kelm::sinks::push_client
