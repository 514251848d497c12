/*
 * Runs push_cycle and the PushWorker thread against an in-memory queue and an HTTP server on the
 * loopback address, so requests really cross the HTTP client. A test fills MemoryQueue, scripts
 * Receiver's answers by row id, runs a cycle and then compares three records: the queue's change
 * log, the requests the receiver saw and the shared PushWorkerState. WorkerFixture ties these
 * together and keeps one set of counters across cycles, as the worker's own thread would. Most
 * tests call push_cycle directly and check the wait it returns without sitting it out; the last
 * ones start a thread and poll for its effects. Both fakes lock their data because server and
 * worker threads reach it while the test looks on.
 */
#include "sinks/push/push_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/thread_start.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::sinks::push {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using std::chrono::milliseconds;

// Used by the fixture's settings and by Receiver::signed_correctly alike, so a test that changes
// only the settings makes every signature fail.
constexpr const char* kSecret = "shared-secret";

// The queue store as the worker sees it, in memory, with every change noted
// in order and each operation able to fail on demand.
class MemoryQueue : public PushQueueOps {
public:
    // An id already queued is replaced, not duplicated. The map keeps ids ascending, which gives
    // fetch_ready its order without sorting.
    void add(std::int64_t id, std::string payload, PushRowKind kind = PushRowKind::single) {
        std::lock_guard lock(mutex_);
        rows_[id] = QueuedPush{id, std::move(payload), kind, 0};
    }
    // Both ends are included: add_rows(1, 3) queues three rows with the payloads {"row":1} to
    // {"row":3}. The number in the payload is what Receiver uses to find a row's script. No lock
    // is taken here because add takes the non-recursive mutex itself for each row.
    void add_rows(std::int64_t first, std::int64_t last) {
        for (std::int64_t id = first; id <= last; ++id) add(id, fmt::format(R"({{"row":{}}})", id));
    }

    Result<std::vector<QueuedPush>> fetch_ready(std::size_t limit, std::int64_t after_id) override {
        std::lock_guard lock(mutex_);
        // Only reads that continue after an earlier page are noted; a cycle's read from the start
        // passes 0. The note is made before the failure check, so a read that fails still counts
        // as asked for.
        if (after_id > 0) {
            read_after_.push_back(after_id);
            read_.notify_all();
        }
        if (fail_fetch) return fail("database is locked");
        std::vector<QueuedPush> out;
        // upper_bound starts strictly above after_id, so passing the last id of one page never
        // returns that row again.
        for (auto it = rows_.upper_bound(after_id); it != rows_.end() && out.size() < limit; ++it)
            out.push_back(it->second);
        return out;
    }
    Result<std::uint64_t> ready_through(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        // Counts from the lowest row up to and including id: with rows 1, 2 and 5 queued,
        // ready_through(2) gives 2 and ready_through(4) gives 2 as well.
        return static_cast<std::uint64_t>(std::distance(rows_.begin(), rows_.upper_bound(id)));
    }
    Result<void> ack(std::span<const std::int64_t> ids) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Noted before the failure check, so ops() lists attempts, including those that
            // changed nothing.
            ops_.push_back("ack " + fmt::format("{}", fmt::join(ids, ",")));
            if (fail_ack) return fail("disk I/O error");
            for (auto id : ids) rows_.erase(id);
            // Taken out under the lock, which makes the hook run once even if further pages are
            // acknowledged. A failed acknowledgement returns earlier and leaves it armed.
            hook = std::exchange(on_ack, nullptr);
        }
        // Called after the lock is released, because the hooks used here call add, which takes the
        // same mutex and would deadlock.
        if (hook) hook();
        return {};
    }
    // Waits until a page after `after_id` has been asked for.
    bool wait_for_read_after(std::int64_t after_id, milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate searches the whole history of reads, so a page asked for before this call
        // satisfies it at once and no notification can be missed. A timeout gives false.
        return read_.wait_for(lock, limit, [&] {
            return std::find(read_after_.begin(), read_after_.end(), after_id) != read_after_.end();
        });
    }
    Result<void> move_to_dead(std::span<const std::int64_t> ids, std::optional<std::uint16_t> status,
                              std::string_view reason) override {
        std::lock_guard lock(mutex_);
        ops_.push_back("dead " + fmt::format("{}", fmt::join(ids, ",")));
        // Fails before any row is touched, which keeps the all-or-nothing promise of the
        // interface.
        if (fail_dead) return fail("disk full");
        for (auto id : ids) {
            rows_.erase(id);
            dead_[id] = {status, std::string(reason)};
        }
        return {};
    }

    std::vector<std::int64_t> ids() const {
        std::lock_guard lock(mutex_);
        std::vector<std::int64_t> out;
        for (const auto& [id, row] : rows_) out.push_back(id);
        return out;
    }
    std::map<std::int64_t, std::pair<std::optional<std::uint16_t>, std::string>> dead() const {
        std::lock_guard lock(mutex_);
        return dead_;
    }
    std::vector<std::string> ops() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }

    // The tests flip these switches between cycles, never during one. Each makes its operation
    // return an error and leave the rows as they were.
    bool fail_fetch = false;
    bool fail_ack = false;
    bool fail_dead = false;
    // Runs once, after the next acknowledgement.
    std::function<void()> on_ack;

private:
    mutable std::mutex mutex_;
    std::condition_variable read_;
    // The non-zero after_id of each read, in call order; wait_for_read_after searches it.
    std::vector<std::int64_t> read_after_;
    std::map<std::int64_t, QueuedPush> rows_;
    std::map<std::int64_t, std::pair<std::optional<std::uint16_t>, std::string>> dead_;
    std::vector<std::string> ops_;
};

// The receiving endpoint as a peer would run it: it checks both signatures
// over the exact bytes and the timestamp window before anything else (401
// when they fail), then answers each row by script (200 when none is left)
// and counts the records it accepted.
class Receiver {
public:
    // The handler captures this and uses the mutex and the scripts, which is why server_ is
    // declared last: it is built after them and destroyed before them.
    Receiver() : server_([this](const SeenRequest& r) { return answer(r); }) {}

    std::string url() const { return server_.url() + "/ingest"; }
    // The next answers for the row whose payload holds "row": id.
    void script(std::int64_t row, std::vector<CannedReply> replies) {
        std::lock_guard lock(mutex_);
        // Appends to what is already scripted for the row. Each request for the row uses up one
        // answer, so {503} means refused once and then accepted with 200.
        for (auto& r : replies) script_[row].push_back(std::move(r));
    }
    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::size_t refused_signatures() const {
        std::lock_guard lock(mutex_);
        return refused_signatures_;
    }
    std::vector<SeenRequest> requests() const { return server_.requests(); }
    // Runs before each row's answer, outside the receiver's lock.
    void before_answer(std::function<void(std::int64_t row)> hook) {
        std::lock_guard lock(mutex_);
        before_answer_ = std::move(hook);
    }

private:
    // A missing header counts as a wrong signature. One signature covers the body alone; the other
    // covers the timestamp, a dot and the body, so changing the timestamp alone breaks the second.
    static bool signed_correctly(const SeenRequest& r) {
        const auto sig = r.headers.find("x-signature");
        const auto ts = r.headers.find("x-kelm-timestamp");
        const auto tsig = r.headers.find("x-kelm-signature");
        if (sig == r.headers.end() || ts == r.headers.end() || tsig == r.headers.end()) return false;
        const std::int64_t sent = std::stoll(ts->second);
        // The distance is absolute, so a timestamp from a clock running ahead is refused like an
        // old one: 300 seconds either way still passes, 301 does not.
        if (std::llabs(core::Instant::now().seconds - sent) > 300) return false;
        return core::constant_time_equal(sig->second, push_signature(r.body, kSecret)) &&
               core::constant_time_equal(tsig->second, push_signature(ts->second + "." + r.body, kSecret));
    }

    CannedReply answer(const SeenRequest& r) {
        std::function<void(std::int64_t)> hook;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called without it: the hooks sleep or wait for seconds,
            // and holding the mutex that long would block accepted() and the other accessors.
            hook = before_answer_;
        }
        if (hook) {
            const auto body = core::parse_json_text(r.body);
            // Needs a "row" at the top level of the body, so a batch envelope, whose rows sit
            // inside "records", does not trigger the hook.
            if (body && body->contains("row")) hook(body->value("row", std::int64_t{0}));
        }
        std::lock_guard lock(mutex_);
        // Any authorization header takes the place of the signatures here; its value is not
        // compared, so a test that cares about the token must check the recorded request.
        const bool bearer = r.headers.contains("authorization");
        if (!bearer && !signed_correctly(r)) {
            ++refused_signatures_;
            return CannedReply{401};
        }
        auto body = core::parse_json_text(r.body);
        if (!body) return CannedReply{400};
        std::int64_t row = body->value("row", std::int64_t{0});
        // An envelope counts as many records as its "records" array holds and is scripted under
        // the id of its first one. A body without that array counts as one record, and as row 0 if
        // it has no "row" either.
        std::size_t records = 1;
        if (body->contains("records")) records = body->at("records").size();
        if (body->contains("records") && !body->at("records").empty())
            row = body->at("records").at(0).value("row", std::int64_t{0});
        CannedReply reply{200};
        if (auto it = script_.find(row); it != script_.end() && !it->second.empty()) {
            reply = it->second.front();
            it->second.pop_front();
        }
        // Only 2xx answers count. A 409 leaves accepted() unchanged even though the worker treats
        // the row as delivered.
        if (reply.status >= 200 && reply.status <= 299) accepted_ += records;
        return reply;
    }

    mutable std::mutex mutex_;
    std::function<void(std::int64_t)> before_answer_;
    std::map<std::int64_t, std::deque<CannedReply>> script_;
    std::size_t accepted_ = 0;
    std::size_t refused_signatures_ = 0;
    // Must stay the last member, so that it is destroyed before the data its handler reads.
    LoopbackHttpServer server_;
};

struct WorkerFixture : ::testing::Test {
    void SetUp() override {
        // Built with the options that push_http_client_options returns, so time limits and
        // redirect handling are tested through the same helper rather than set by hand.
        auto http = net::HttpClient::build(push_http_client_options());
        ASSERT_TRUE(http) << http.error().chain();
        PushSettings s;
        s.name = "line-1";
        s.push_endpoint = receiver.url();
        s.hmac_secret = kSecret;
        ctx.queue = queue;
        ctx.http = *http;
        ctx.settings = std::make_shared<PushSettingsCell>(s);
        ctx.state = std::make_shared<PushWorkerState>();
        ctx.report_dead_letter = [this](const PushDeadLetterEvent& e) {
            // The alert may be raised on a worker thread while the fixture belongs to the test's
            // thread, hence the lock.
            std::lock_guard lock(alerts_mutex);
            alerts.push_back(fmt::format("{} {} {} {} {} [{}] {} {}", e.outcome, e.pipeline, e.node_id, e.node_kind,
                                         e.source, e.machine_id, e.invocation, e.error));
        };
    }
    // Edits a copy and publishes it whole, since a published copy is const and may be in use. It
    // does not signal a PushWorker; the tests that use it call push_cycle themselves, and the next
    // cycle picks up the change.
    void use_settings(const std::function<void(PushSettings&)>& change) {
        PushSettings s = *ctx.settings->current();
        change(s);
        ctx.settings->publish(std::move(s));
    }

    Receiver receiver;
    std::shared_ptr<MemoryQueue> queue = std::make_shared<MemoryQueue>();
    PushWorkerContext ctx;
    // Carried from one push_cycle call to the next within a test, so back-off and rejection counts
    // build up. Tests that need each case to be a first failure use a local set instead.
    PushWorkerCounters counters;
    std::mutex alerts_mutex;
    std::vector<std::string> alerts;
};

// The whole page is acknowledged in one call after its last row, not row by row, and an
// undisturbed delivery logs nothing.
TEST_F(WorkerFixture, DeliversEveryRowSignedAndAcknowledgesThePageOnce) {
    queue->add_rows(1, 3);
    core::test_support::LogCapture logs("kelm_loom::pusher");
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    EXPECT_EQ(receiver.accepted(), 3u);
    EXPECT_EQ(receiver.refused_signatures(), 0u);
    EXPECT_TRUE(queue->ids().empty());
    EXPECT_EQ(queue->ops(), (std::vector<std::string>{"ack 1,2,3"}));
    EXPECT_EQ(ctx.state->sent_total.load(), 3u);
    EXPECT_GT(ctx.state->last_success_ms.load(), 0);
    EXPECT_TRUE(logs.lines().empty());
}

// A large row on a slow link takes longer than the 10 s an answer may: its
// upload time is allowed on top, or it would fail every attempt and hold
// every row behind it for good.
TEST_F(WorkerFixture, ALargeRowMayTakeItsUploadTimeBeyondTheAnswerLimit) {
    // The padding alone is 1 MiB (1,048,576 bytes). Its "row" comes first in the JSON but is found
    // by parsing, so the hook below recognises it and delays only this row.
    queue->add(1, fmt::format(R"({{"row":1,"pad":"{}"}})", std::string(std::size_t{1} << 20, 'x')));
    queue->add(2, R"({"row":2})");
    receiver.before_answer([](std::int64_t row) {
        // Eleven seconds is just past the ten an answer may take, so the request succeeds only if
        // the time allowed grows with the size of the body.
        if (row == 1) std::this_thread::sleep_for(milliseconds(11'000));
    });
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt) << ctx.state->last_error().value_or("");
    EXPECT_EQ(receiver.accepted(), 2u);
    EXPECT_TRUE(queue->ids().empty());
}

// With pages of 100 rows, 150 rows make two acknowledgements: one for 1 to 100 and one for 101 to
// 150. A cycle that stopped after one page would leave 50 rows queued and return the same empty
// wait.
TEST_F(WorkerFixture, MorePagesThanOneAreReadInTheSameCycle) {
    queue->add_rows(1, 150);
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    EXPECT_EQ(receiver.accepted(), 150u);
    EXPECT_EQ(queue->ops().size(), 2u);
}

// The row of each request, in the order the receiver saw them (-1 for a
// body that is not a row's JSON).
std::vector<std::int64_t> rows_seen(const Receiver& receiver) {
    std::vector<std::int64_t> out;
    for (const auto& r : receiver.requests()) {
        const auto body = core::parse_json_text(r.body);
        out.push_back(body && body->is_object() ? body->value("row", std::int64_t{-1}) : -1);
    }
    return out;
}

TEST_F(WorkerFixture, NextPageIsReadWhileThePageBeforeIsSent) {
    queue->add_rows(1, 250);
    // The last row of the first page is answered only once the second page
    // has been asked for; a worker that read it afterwards would wait here.
    std::atomic<bool> read_ahead{false};
    receiver.before_answer([&](std::int64_t row) {
        if (row == 100) read_ahead = queue->wait_for_read_after(100, milliseconds(10'000));
    });
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    EXPECT_TRUE(read_ahead);
    std::vector<std::int64_t> expected(250);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(rows_seen(receiver), expected);
    // 250 rows make three pages, 1 to 100, 101 to 200 and 201 to 250, each acknowledged once.
    // Reading ahead must not merge or split them.
    EXPECT_EQ(queue->ops().size(), 3u);
}

// At the system's thread limit the worker reads and builds each page itself.
TEST_F(WorkerFixture, WithNoThreadToSpareEveryRowStillGoesInOrder) {
    queue->add_rows(1, 250);
    // Created after the fixture, so the receiver's server is already running when thread starts
    // begin to be refused. It stays in force until the end of the test.
    core::test_support::RefuseThreadStarts refuse;
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    std::vector<std::int64_t> expected(250);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(rows_seen(receiver), expected);
    EXPECT_TRUE(queue->ids().empty());
}

TEST_F(WorkerFixture, RowReadyBelowThePageReadAheadGoesFirst) {
    // A record released in place keeps its id: row 150 turns ready while
    // the page after 100 (from 201) may already have been read.
    queue->add_rows(1, 100);
    queue->add_rows(201, 300);
    // Runs after rows 1 to 100 are deleted. From then on ready_through(300) gives 101 for a page
    // of 100 rows: the extra one is row 150, which a page read earlier does not hold.
    queue->on_ack = [&] { queue->add(150, R"({"row":150})"); };
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    std::vector<std::int64_t> expected(100);
    std::iota(expected.begin(), expected.end(), 1);
    // Sending the read-ahead page as it stands would put 150 after 300 and break the id order.
    expected.push_back(150);
    for (std::int64_t id = 201; id <= 300; ++id) expected.push_back(id);
    EXPECT_EQ(rows_seen(receiver), expected);
    EXPECT_TRUE(queue->ids().empty());
}

TEST_F(WorkerFixture, RowReadyBetweenTheRowsOfThePageReadAheadGoesInItsPlace) {
    // Waiting records sealed around: row 215 turns ready (batching switched
    // off releases it in place) after the page from 201 was read ahead, and
    // lies between that page's rows.
    queue->add_rows(1, 100);
    queue->add_rows(201, 210);
    // Ten rows from 201 and ninety from 221 fill the second page to exactly 100. Once 215 is
    // ready, a fresh read after 100 holds 201 to 309 and leaves 310 for a further page, so the
    // late row shifts the page's end as well as its middle.
    queue->add_rows(221, 310);
    queue->on_ack = [&] { queue->add(215, R"({"row":215})"); };
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    std::vector<std::int64_t> expected(100);
    std::iota(expected.begin(), expected.end(), 1);
    for (std::int64_t id = 201; id <= 210; ++id) expected.push_back(id);
    expected.push_back(215);
    for (std::int64_t id = 221; id <= 310; ++id) expected.push_back(id);
    EXPECT_EQ(rows_seen(receiver), expected);
    EXPECT_TRUE(queue->ids().empty());
}

// Order is kept by stopping: row 1 is acknowledged, row 2 stays because it was refused, and row 3
// is not even tried, since sending it would let it overtake row 2.
TEST_F(WorkerFixture, ThrottledRowHoldsItselfAndLaterRows) {
    queue->add_rows(1, 3);
    receiver.script(2, {CannedReply{503}});
    core::test_support::LogCapture logs("kelm_loom::pusher");
    EXPECT_EQ(push_cycle(ctx, counters, false), milliseconds(786));
    EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(queue->ops(), (std::vector<std::string>{"ack 1"}));
    EXPECT_EQ(ctx.state->last_error(), "HTTP 503 (throttled)");
    EXPECT_EQ(ctx.state->consecutive_failures.load(), 1u);
    EXPECT_EQ(counters.failures, 1u);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"warning: Push failed: HTTP 503 (throttled); next attempt in 786ms"}));

    // The next cycle starts with the held row.
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    // The four requests are row 1, row 2 refused, row 2 again and row 3.
    const auto seen = receiver.requests();
    ASSERT_EQ(seen.size(), 4u) << "row 3 waited behind row 2";
    EXPECT_EQ(seen[2].body, R"({"row":2})");
    EXPECT_EQ(seen[3].body, R"({"row":3})");
    EXPECT_TRUE(queue->ids().empty());
    // One delivered row clears the error text, the published failure count and the worker's own
    // counter together, so the next failure starts from the shortest back-off.
    EXPECT_EQ(ctx.state->last_error(), std::nullopt);
    EXPECT_EQ(ctx.state->consecutive_failures.load(), 0u);
    EXPECT_EQ(counters.failures, 0u);
}

// Retry-After is given in seconds and is honoured for a plain 500 as well as for throttling, but
// capped: 1000 s becomes 300 s. Without the header, a throttled answer waits a fixed 786 ms, and
// the other classes wait about one second with a spread of a quarter either way.
TEST_F(WorkerFixture, RetryClassesAndTheirDelays) {
    const struct {
        CannedReply reply;
        std::string reason;
        std::optional<milliseconds> exact;
    } cases[] = {
        {CannedReply{500, "", {{"Retry-After", "1000"}}}, "HTTP 500", milliseconds(300'000)},
        {CannedReply{500, "", {{"Retry-After", "5"}}}, "HTTP 500", milliseconds(5000)},
        {CannedReply{429, "", {{"Retry-After", "3"}}}, "HTTP 429 (throttled)", milliseconds(3000)},
        {CannedReply{429}, "HTTP 429 (throttled)", milliseconds(786)},
        {CannedReply{500}, "HTTP 500", std::nullopt},
        {CannedReply{408}, "HTTP 408", std::nullopt},
        // Redirects are not followed: signed data goes only where configured.
        {CannedReply{302, "", {{"Location", "/elsewhere"}}}, "unexpected HTTP 302", std::nullopt},
        {CannedReply{307, "", {{"Location", "/elsewhere"}}}, "unexpected HTTP 307", std::nullopt},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new id for each case keeps the scripts apart, as they are stored by row.
        ++id;
        queue->add_rows(id, id);
        receiver.script(id, {c.reply});
        // Fresh counters make each case a first failure; shared ones would depend on every case
        // before leaving the count at zero.
        PushWorkerCounters fresh;
        const auto delay = push_cycle(ctx, fresh, false);
        ASSERT_TRUE(delay);
        if (c.exact)
            EXPECT_EQ(*delay, *c.exact);
        else
            EXPECT_TRUE(*delay >= milliseconds(750) && *delay <= milliseconds(1249)) << delay->count();
        EXPECT_EQ(ctx.state->last_error(), c.reason);
        EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{id}));
        // Delivered on the next try, so the following case starts clean.
        EXPECT_EQ(push_cycle(ctx, fresh, false), std::nullopt);
    }
    // The redirects name another path, so a client that followed one would show a request for it
    // here.
    for (const auto& r : receiver.requests()) EXPECT_EQ(r.target, "/ingest");
}

// An answer past the body limit counts by its status alone, as if its body
// were empty: the gigabyte answers announce one and then go away.
// The body of an answer is never read: past the limit or cut off before its
// announced end, an answer counts by its status.
TEST_F(WorkerFixture, AnswersCountByTheirStatusWhateverBecomesOfTheirBody) {
    // Far above kPushAnswerMaxBytes, as an announced length only. The oversized refusal below does
    // carry its body, at 65,537 bytes one past the limit.
    const std::size_t gigabyte = std::size_t{1} << 30;
    const struct {
        const char* what;
        CannedReply reply;
        std::optional<milliseconds> delay;   // none: the row is settled
        std::optional<std::string> dead;     // the dead letter's reason
    } cases[] = {
        {"a success announcing a gigabyte", CannedReply{200, "", {}, false, gigabyte}, std::nullopt, std::nullopt},
        {"a refusal past the limit", CannedReply{404, std::string(kPushAnswerMaxBytes + 1, 'e'), {}}, std::nullopt,
         "rejected by endpoint (HTTP 404)"},
        {"throttled, its Retry-After after the length",
         CannedReply{503, "", {{"Retry-After", "5"}}, false, gigabyte, true}, milliseconds(5000), std::nullopt},
        {"a success cut off", CannedReply{200, "short", {}, false, 50}, std::nullopt, std::nullopt},
        {"a refusal cut off", CannedReply{404, "short", {}, false, 50}, std::nullopt,
         "rejected by endpoint (HTTP 404)"},
        {"throttled, cut off", CannedReply{503, "short", {{"Retry-After", "5"}}, false, 50}, milliseconds(5000),
         std::nullopt},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        queue->add_rows(id, id);
        receiver.script(id, {c.reply});
        PushWorkerCounters fresh;
        EXPECT_EQ(push_cycle(ctx, fresh, false), c.delay);
        const auto dead = queue->dead();
        // Turns "not among the dead letters" into an empty optional, so one comparison covers both
        // the settled and the refused cases.
        EXPECT_EQ(dead.contains(id) ? std::optional(dead.at(id).second) : std::nullopt, c.dead);
        EXPECT_EQ(queue->ids(), c.delay ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
        // A held row goes on the next try, so the following case starts clean.
        if (c.delay) EXPECT_EQ(push_cycle(ctx, fresh, false), std::nullopt);
    }
    // Two successes count at once and the two throttled rows count on their second try, which
    // makes four; the two 404 rows went to the dead letters and are not counted.
    EXPECT_EQ(ctx.state->sent_total.load(), 4u);
}

// A 409 means the endpoint already has the row, for example after an acknowledgement that failed
// locally. Keeping it would block the queue on a row that can never be accepted, so it is deleted
// and counted as sent.
TEST_F(WorkerFixture, AlreadyKnownRowsAreAcknowledged) {
    queue->add_rows(1, 2);
    receiver.script(1, {CannedReply{409}});
    core::test_support::LogCapture logs("kelm_loom::pusher");
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    EXPECT_TRUE(queue->ids().empty());
    EXPECT_EQ(ctx.state->sent_total.load(), 2u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info: push row 1 already known to the cloud (409); acked"}));
}

TEST_F(WorkerFixture, RejectedRowGoesToTheDeadLettersAfterTheRowsBeforeIt) {
    queue->add_rows(3, 6);
    receiver.script(5, {CannedReply{404}});
    core::test_support::LogCapture logs("kelm_loom::pusher");
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    // Rows 3 and 4 are deleted before row 5 is moved, so a failing move could not cause them to be
    // sent again. Row 6 follows in the same cycle: a refusal of one row does not hold the others.
    EXPECT_EQ(queue->ops(), (std::vector<std::string>{"ack 3,4", "dead 5", "ack 6"}));
    const auto dead = queue->dead();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead.at(5).first, 404);
    EXPECT_EQ(dead.at(5).second, "rejected by endpoint (HTTP 404)");
    EXPECT_EQ(ctx.state->dead_total.load(), 1u);
    EXPECT_EQ(ctx.state->sent_total.load(), 3u);
    EXPECT_EQ(counters.rejections, 0u) << "a delivered row after the refusal starts the count again";
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: Push row 5 permanently rejected (HTTP 404: rejected "
                                                      "by endpoint (HTTP 404)); moved to dead letters"}));
    // The empty brackets are the machine id, which is empty for this alert, and the 0 is the
    // invocation.
    EXPECT_EQ(alerts, (std::vector<std::string>{"dead_letter push push-queue push push [] 0 push row 5 rejected by the "
                                                "endpoint (HTTP 404): rejected by endpoint (HTTP 404)"}));
}

// Without this limit an endpoint that refuses everything, say because of a wrong address, would
// drain the whole queue into the dead letters. Rows 1 to 50 are moved, row 51 stays, and delivery
// waits like after a first failure.
TEST_F(WorkerFixture, FiftyRefusalsInARowHoldDelivery) {
    queue->add_rows(1, 51);
    for (std::int64_t id = 1; id <= 51; ++id) receiver.script(id, {CannedReply{400}});
    const auto delay = push_cycle(ctx, counters, false);
    ASSERT_TRUE(delay);
    EXPECT_TRUE(*delay >= milliseconds(750) && *delay <= milliseconds(1249));
    EXPECT_EQ(queue->dead().size(), 50u);
    EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{51}));
    EXPECT_EQ(ctx.state->last_error(),
              "50 consecutive rows rejected (last HTTP 400: rejected by endpoint (HTTP 400)); pausing delivery "
              "\u2014 check endpoint/credentials");
    EXPECT_EQ(ctx.state->dead_total.load(), 50u);
    // The fifty moves did not count as failed attempts; only the hold does. The rejection count
    // stays at 50, so it takes a delivered row to start it again.
    EXPECT_EQ(ctx.state->consecutive_failures.load(), 1u);
    EXPECT_EQ(counters.rejections, 50u);
}

// A 401 says something about the settings and nothing about the row, so unlike a 404 it never
// sends the row to the dead letters, however often it repeats.
TEST_F(WorkerFixture, WrongSecretOnlyEverBacksOff) {
    use_settings([](PushSettings& s) { s.hmac_secret = "not-the-secret"; });
    queue->add_rows(1, 1);
    std::vector<milliseconds> delays;
    // The nine attempts follow each other without waiting, because push_cycle returns the back-off
    // instead of sleeping through it.
    for (int attempt = 0; attempt < 9; ++attempt) {
        const auto delay = push_cycle(ctx, counters, false);
        ASSERT_TRUE(delay);
        delays.push_back(*delay);
    }
    EXPECT_EQ(receiver.refused_signatures(), 9u);
    EXPECT_TRUE(queue->dead().empty());
    EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ctx.state->consecutive_failures.load(), 9u);
    EXPECT_EQ(ctx.state->last_error(), "HTTP 401: credentials rejected \u2014 check hmac_secret / batch.api_token");
    for (std::size_t i = 0; i < delays.size(); ++i) {
        // The base doubles from one second and is capped at sixty: attempt 0 gives 1000 ms, so 750
        // to 1249; attempt 3 gives 8000, so 6000 to 9992; attempt 6 would give 64,000 and is cut
        // to 60,000, so 45,000 to 74,940. Limiting the shift to 6 is enough, as the cap already
        // applies there.
        const std::int64_t base = std::min<std::int64_t>(1000ll << std::min<std::size_t>(i, 6), 60'000);
        EXPECT_GE(delays[i].count(), base * 750 / 1000) << i;
        EXPECT_LE(delays[i].count(), base * 1249 / 1000) << i;
    }
    for (std::size_t i = 6; i < delays.size(); ++i) {
        EXPECT_GE(delays[i], milliseconds(45'000));
        EXPECT_LE(delays[i], milliseconds(75'000));
    }

    // A new timestamp for each attempt, each inside the receiver's window.
    use_settings([](PushSettings& s) { s.hmac_secret = kSecret; });
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    EXPECT_EQ(receiver.accepted(), 1u);
}

TEST_F(WorkerFixture, UnreachableEndpointIsATransportError) {
    std::string closed_url;
    {
        // Started only to obtain a port of its own; it is destroyed at the end of the block,
        // before the cycle connects to its address.
        LoopbackHttpServer gone([](const SeenRequest&) { return CannedReply{}; });
        closed_url = gone.url();
    }
    use_settings([&](PushSettings& s) { s.push_endpoint = closed_url; });
    queue->add_rows(1, 1);
    ASSERT_TRUE(push_cycle(ctx, counters, false));
    EXPECT_TRUE(ctx.state->last_error()->starts_with("transport error: ")) << *ctx.state->last_error();
    EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{1}));
}

TEST_F(WorkerFixture, BatchEnvelopesReachTheirEndpoint) {
    use_settings([&](PushSettings& s) {
        // Nothing is meant to answer here, so an envelope sent to the single-row endpoint would
        // fail and hold the queue.
        s.push_endpoint = "http://127.0.0.1:1/unused";
        s.batch = BatchPushConfig{.enabled = true, .endpoint = receiver.url(), .api_token = "desk-token"};
    });
    queue->add(1, R"({"connector":"line-1","sequence":7,"records":[{"row":1},{"row":2}]})", PushRowKind::hmac_batch);
    queue->add(2, R"({"metadata":{"sentAt":"2024-05-01T08:00:00.000Z"},"readings":[],"sequence":8})",
               PushRowKind::kelmdesk_batch);
    EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
    // The first envelope counts its two records, and the second, which has "readings" but no
    // "records", counts as one.
    EXPECT_EQ(receiver.accepted(), 3u);
    const auto seen = receiver.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers.at("x-batch-id"), "line-1:7");
    // This envelope names no connector, so the "line-1" in its batch id comes from the settings;
    // only the sequence is taken from the payload.
    EXPECT_EQ(seen[1].headers.at("x-batch-id"), "line-1:8");
    EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer desk-token");
    EXPECT_FALSE(seen[1].headers.contains("x-signature"));
}

// The fixture sets no batch token, so the worker stops before any request is made and waits a full
// minute: retrying quickly cannot help until the settings change.
TEST_F(WorkerFixture, KelmdeskEnvelopeWithoutTokenIsNotSent) {
    queue->add(1, R"({"readings":[],"sequence":1})", PushRowKind::kelmdesk_batch);
    core::test_support::LogCapture logs("kelm_loom::pusher");
    EXPECT_EQ(push_cycle(ctx, counters, false), milliseconds(60'000));
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: Push failed: connector.batch.api_token is not set "
                                                      "(kelmdesk batch queued); next attempt in 60s"}));
}

// Trouble with the local store waits a fixed five seconds and is kept apart from delivery
// failures, which back off step by step. The three blocks share one queue, so each switches its
// failure off again before the next begins.
TEST_F(WorkerFixture, QueueFailures) {
    queue->add_rows(1, 2);
    {
        queue->fail_fetch = true;
        core::test_support::LogCapture logs("kelm_loom::pusher");
        EXPECT_EQ(push_cycle(ctx, counters, false), milliseconds(5000));
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: push queue read failed: database is locked"}));
        queue->fail_fetch = false;
    }
    {
        // This answer is used up by the failed move below, so row 1 is accepted with 200 from the
        // next block on.
        receiver.script(1, {CannedReply{422}});
        queue->fail_dead = true;
        core::test_support::LogCapture logs("kelm_loom::pusher");
        EXPECT_EQ(push_cycle(ctx, counters, false), milliseconds(5000));
        EXPECT_EQ(logs.lines().back(), "error: dead-letter move failed: disk full");
        EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{1, 2}));
        // The endpoint did answer and the row was not moved, so neither the failure count nor the
        // dead-letter total changes, and no alert goes out for a move that did not happen.
        EXPECT_EQ(ctx.state->consecutive_failures.load(), 0u);
        EXPECT_EQ(ctx.state->dead_total.load(), 0u);
        EXPECT_TRUE(alerts.empty());
        queue->fail_dead = false;
    }
    {
        // Rows that could not be deleted are sent again, but after a pause,
        // not at once in the same cycle.
        queue->fail_ack = true;
        core::test_support::LogCapture logs("kelm_loom::pusher");
        EXPECT_EQ(push_cycle(ctx, counters, false), milliseconds(5000));
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: failed to delete acked push rows (disk I/O error); "
                                                          "they will be re-sent"}));
        // Both rows were accepted but remain queued. The next cycle sends them again and brings
        // the count to 4, so the receiving side must expect repeats.
        EXPECT_EQ(receiver.accepted(), 2u);
        queue->fail_ack = false;
        EXPECT_EQ(push_cycle(ctx, counters, false), std::nullopt);
        EXPECT_EQ(receiver.accepted(), 4u);
        EXPECT_TRUE(queue->ids().empty());
    }
}

// With final set there is no next attempt to time, so the wait is empty even though row 2 is still
// queued. An empty result therefore does not prove an empty queue; the failure is still recorded
// in the state.
TEST_F(WorkerFixture, FinalCycleNeverAsksForAnotherAttempt) {
    queue->add_rows(1, 2);
    receiver.script(2, {CannedReply{503}});
    EXPECT_EQ(push_cycle(ctx, counters, true), std::nullopt);
    EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(ctx.state->last_error(), "HTTP 503 (throttled)");
}

// ---- The worker's thread ----

template <class Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return pred();
}

TEST_F(WorkerFixture, ThreadDeliversAtOnceAndOnEveryWakeUp) {
    queue->add_rows(1, 1);
    PushWorker worker(ctx);
    // No wake-up has been given yet, so this shows that the first cycle runs when the thread
    // starts.
    EXPECT_TRUE(eventually([&] { return receiver.accepted() == 1; }));
    queue->add_rows(2, 3);
    worker.wake();
    // Two seconds is less than the 5 s idle interval, so the delivery must come from wake() and
    // not from the regular check.
    EXPECT_TRUE(eventually([&] { return receiver.accepted() == 3; }, milliseconds(2000)));
    EXPECT_TRUE(worker.stop(milliseconds(5000)));
}

// A settings change and a replay of dead letters both end a running
// back-off; a plain wake-up does not.
class BackOffCutShort : public WorkerFixture, public ::testing::WithParamInterface<void (PushWorker::*)()> {};

TEST_P(BackOffCutShort, TheNextAttemptIsAtOnce) {
    queue->add_rows(1, 1);
    receiver.script(1, {CannedReply{503, "", {{"Retry-After", "60"}}}});
    PushWorker worker(ctx);
    ASSERT_TRUE(eventually([&] { return ctx.state->next_attempt_ms.load() != 0; }));
    const std::int64_t next = ctx.state->next_attempt_ms.load();
    // The wait is 60 s; the five seconds of slack cover the time between the failure and this
    // check.
    EXPECT_GE(next - core::Instant::now().unix_millis(), 55'000);

    // A wake-up does not end a running back-off.
    worker.wake();
    // Time enough for a wrongly started attempt to reach the receiver and show up as a second
    // request.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(receiver.requests().size(), 1u);

    (worker.*GetParam())();
    // The scripted 503 is used up, so the next attempt succeeds. Arriving within 2 s of a 60 s
    // wait, it can only be due to the signal.
    EXPECT_TRUE(eventually([&] { return receiver.accepted() == 1; }, milliseconds(2000)));
    // Polled, because the receiver counts the row before the worker has handled the answer and
    // cleared its state.
    EXPECT_TRUE(eventually([&] { return ctx.state->next_attempt_ms.load() == 0; }));
    EXPECT_TRUE(worker.stop(milliseconds(5000)));
}

// The generated names become part of the test names, which GoogleTest requires to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Signals, BackOffCutShort,
                         ::testing::Values(&PushWorker::settings_changed, &PushWorker::dead_letters_replayed),
                         [](const auto& info) {
                             return info.param == &PushWorker::settings_changed ? "SettingsChange" : "Replay";
                         });

TEST_F(WorkerFixture, StopRunsOneFinalCycleDuringABackOff) {
    queue->add_rows(1, 1);
    // The first answer starts a long back-off; the second refuses the final cycle too, so the test
    // shows that stopping neither sits out the 60 s nor starts another wait.
    receiver.script(1, {CannedReply{503, "", {{"Retry-After", "60"}}}, CannedReply{503}});
    PushWorker worker(ctx);
    ASSERT_TRUE(eventually([&] { return ctx.state->next_attempt_ms.load() != 0; }));
    EXPECT_TRUE(worker.stop(milliseconds(5000)));
    // One request before the stop and one from the final cycle; a third would mean that the worker
    // kept retrying while stopping.
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(ctx.state->next_attempt_ms.load(), 0);
    // The refused row stays in the queue instead of being dropped, so it can still be delivered
    // later.
    EXPECT_EQ(queue->ids(), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace kelm::sinks::push
