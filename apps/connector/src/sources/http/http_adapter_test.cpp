/*
 * Drives HttpAdapter against real loopback servers while the test controls time. Interval tests
 * advance the rig's fake monotonic clock, and the tests of fire times pass in their own UTC clock,
 * so nothing sleeps. The checks cover when a source is due, how failures become offline records or
 * stay quiet, and which error text a broken response gets. Device state is read back through
 * sources() and the descriptors, because some failures leave no record.
 */
#include "sources/http/http_adapter.hpp"

#include <atomic>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/loopback_http_server.hpp"

namespace kelm::sources::http {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using std::chrono::milliseconds;

// The interval of 1000 ms matches the clock steps in the tests: one step makes the source due
// again.
HttpSource source_at(const std::string& base) {
    HttpSource s;
    s.id = "erp";
    s.url = base + "/api";
    s.interval_ms = 1000;
    return s;
}

// The handler captures this, so a Rig has to stay where it was built. Tests change status between
// polls to switch the server from good answers to failures.
struct Rig {
    std::atomic<int> status{200};
    LoopbackHttpServer server{[this](const SeenRequest& r) {
        last = r;
        CannedReply reply;
        reply.status = status.load();
        reply.body = R"({"qty":3})";
        reply.headers = {{"Content-Type", "application/json"}};
        // The Location gives a client somewhere to go, so a reported 302 shows that the redirect
        // was not followed.
        if (reply.status == 302) reply.headers.push_back({"Location", "http://169.254.169.254/"});
        return reply;
    }};
    SeenRequest last;
    FakeMonotonicClock clock;
};

// The adapter keeps a reference to rig.clock, so the rig must outlive it. No UTC clock is passed,
// which leaves cron times on the system clock.
std::unique_ptr<HttpAdapter> adapter_for(Rig& rig, HttpSource source) {
    auto client = build_http_poll_client();
    EXPECT_TRUE(client.has_value());
    return std::make_unique<HttpAdapter>("http-main", std::vector<HttpSource>{std::move(source)}, *client, rig.clock);
}

TEST(HttpAdapter, GoodFetchCarriesTheResponseUnderRaw) {
    Rig rig;
    auto s = source_at(rig.server.url());
    // Given in lower case to show the upper-casing on the wire. With a body and no configured
    // headers, the request also has to gain the default Content-Type.
    s.method = "post";
    s.body = R"({"q":1})";
    auto adapter = adapter_for(rig, s);
    auto records = adapter->poll();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    const auto& r = records->front();
    EXPECT_EQ(r.source, "http");
    EXPECT_EQ(r.machine.id, "erp");
    EXPECT_EQ(r.metadata.at("raw"), nlohmann::json({{"qty", 3}}));
    EXPECT_EQ(rig.last.method, "POST");
    EXPECT_EQ(rig.last.headers.at("content-type"), "application/json");
    EXPECT_TRUE(adapter->descriptor().connected);
    // Not due again before its interval.
    EXPECT_TRUE(adapter->poll()->empty());
    // Lands exactly on the interval, which already counts as due.
    rig.clock.advance(milliseconds(1000));
    EXPECT_EQ(adapter->poll()->size(), 1u);
}

// An interval of centuries, or "no limit", is held to the clock's range
// rather than wrapped: the source is not due again an hour later.
TEST(HttpAdapter, AHugeIntervalDoesNotWrap) {
    // The first two do not fit a signed 64-bit count at all. The third does as milliseconds, but
    // as nanoseconds it is 10^19, above the limit of about 9.22 * 10^18.
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t ms : huge) {
        SCOPED_TRACE(ms);
        Rig rig;
        auto s = source_at(rig.server.url());
        s.interval_ms = ms;
        auto adapter = adapter_for(rig, s);
        EXPECT_EQ(adapter->poll()->size(), 1u);
        // A wrapped span could turn negative or short, and the source would then be due here.
        rig.clock.advance(std::chrono::hours(1));
        EXPECT_TRUE(adapter->poll()->empty());
    }
}

TEST(HttpAdapter, ThreeFailuresInARowBeforeAnOfflineRecordOnceItSucceeded) {
    Rig rig;
    auto adapter = adapter_for(rig, source_at(rig.server.url()));
    // This success sets has_succeeded, without which the first failure would already give a
    // record.
    ASSERT_EQ(adapter->poll()->size(), 1u);
    rig.status = 503;
    std::vector<std::size_t> counts;
    for (int i = 0; i < 4; ++i) {
        rig.clock.advance(milliseconds(1000));
        counts.push_back(adapter->poll()->size());
        // The flag drops with the first failure, although the first two failures emit no record.
        EXPECT_FALSE(adapter->sources()[0].connected);
    }
    // Failures 1 and 2 are withheld, 3 reaches the threshold, and 4 shows that reporting goes on
    // rather than happening once.
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 1, 1}));
    EXPECT_EQ(adapter->sources()[0].last_error, "erp fetch failed: HTTP 503 Service Unavailable");
    rig.status = 200;
    rig.clock.advance(milliseconds(1000));
    ASSERT_EQ(adapter->poll()->size(), 1u);
    EXPECT_FALSE(adapter->sources()[0].last_error.has_value());
    EXPECT_EQ(adapter->sources()[0].failures, 0u);
}

// A 302 is outside 200 to 299 and so a failure. The source has never succeeded, which makes the
// threshold of three irrelevant and yields a record on each poll.
TEST(HttpAdapter, NeverSucceededOrRedirectedSourcesReportEveryFailure) {
    Rig rig;
    rig.status = 302;
    auto adapter = adapter_for(rig, source_at(rig.server.url()));
    for (int i = 0; i < 2; ++i) {
        auto records = adapter->poll();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().status.state, core::RunState::offline);
        EXPECT_EQ(records->front().metadata.at("error"), "erp fetch failed: HTTP 302 Found");
        rig.clock.advance(milliseconds(1000));
    }
}

TEST(HttpAdapter, BadMethodAndOversizedBody) {
    Rig rig;
    auto s = source_at(rig.server.url());
    // The space makes the method invalid, so fetch_value returns before it sends anything.
    s.method = "GE T";
    auto adapter = adapter_for(rig, s);
    EXPECT_EQ(adapter->poll()->front().metadata.at("error"), "erp fetch failed: invalid HTTP method 'GE T'");

    LoopbackHttpServer big([](const SeenRequest&) {
        CannedReply reply;
        // One byte over the limit, the smallest body that must be refused.
        reply.body = std::string(kMaxResponseBytes + 1, 'x');
        return reply;
    });
    auto large = adapter_for(rig, source_at(big.url()));
    EXPECT_EQ(large->poll()->front().metadata.at("error"), "erp fetch failed: response exceeds 10485760 bytes");
}

// HEAD reads no body, a refusal is named by its status whatever body it
// announces, and a body cut short is a body read failure, not a send one.
TEST(HttpAdapter, StatusBeforeBodyAndHeadReadsNoBody) {
    // 20'971'520 bytes, twice kMaxResponseBytes, so a check of the announced length alone would
    // refuse it.
    const std::size_t twenty_mb = 20 * 1024 * 1024;
    struct Case {
        std::string name;
        std::optional<std::string> method;
        CannedReply reply;
        std::string error;  // empty: a good fetch
    };
    const Case cases[] = {
        {"HEAD of a large resource", "HEAD", CannedReply{.announced_length = twenty_mb}, ""},
        {"refusal announcing a large body", std::nullopt,
         CannedReply{.status = 500, .body = "x", .announced_length = twenty_mb},
         "erp fetch failed: HTTP 500 Internal Server Error"},
        {"body cut short", std::nullopt, CannedReply{.body = std::string(100, 'x'), .announced_length = 100000},
         "erp fetch failed: body read failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the rig's clock is used here; the case's own server below gives the answers.
        Rig rig;
        LoopbackHttpServer server([&c](const SeenRequest&) { return c.reply; });
        auto s = source_at(server.url());
        s.method = c.method;
        auto adapter = adapter_for(rig, s);
        const auto records = adapter->poll();
        ASSERT_TRUE(records && !records->empty());
        const nlohmann::json metadata(records->front().metadata);
        if (c.error.empty()) {
            EXPECT_FALSE(metadata.contains("error")) << metadata.dump();
            // For HEAD, raw is an object with the headers and the status instead of a body.
            EXPECT_EQ(metadata.at("raw").at("status"), 200) << metadata.dump();
        } else {
            ASSERT_TRUE(metadata.contains("error")) << metadata.dump();
            // Only the start is compared, because the text after the last prefix is the client's
            // own detail.
            EXPECT_TRUE(metadata.at("error").get<std::string>().starts_with(c.error)) << metadata.dump();
        }
    }
}

TEST(HttpAdapter, ScheduledSourceRunsAtFireTimesAndReportsEveryFailure) {
    Rig rig;
    auto s = source_at(rig.server.url());
    s.schedule = "* * * * *";
    // Shared with the lambda, so the test can move time after the adapter has taken its clock. The
    // start is 22:13:30 UTC, which puts the first fire at 22:14:00.
    auto utc = std::make_shared<std::chrono::system_clock::time_point>(
        std::chrono::sys_seconds(std::chrono::seconds(1'700'000'010)));
    auto client = build_http_poll_client();
    ASSERT_TRUE(client.has_value());
    HttpAdapter adapter("http-main", {s}, *client, rig.clock, [utc] { return *utc; });
    EXPECT_TRUE(adapter.poll()->empty()) << "not before its first fire time";
    *utc += std::chrono::seconds(50);
    // Now 22:14:20, past the first fire. The fetch moves the next one to 22:15:00, so the poll
    // after it finds nothing due.
    ASSERT_EQ(adapter.poll()->size(), 1u);
    EXPECT_TRUE(adapter.poll()->empty()) << "not again before the next fire time";
    rig.status = 500;
    *utc += std::chrono::seconds(60);
    // At 22:15:20 the second fire is due and the server refuses. A scheduled source has a
    // threshold of 1, so the earlier success does not hide this failure.
    auto records = adapter.poll();
    ASSERT_EQ(records->size(), 1u) << "a scheduled source reports its first failure";
    EXPECT_EQ(records->front().status.state, core::RunState::offline);
    // The read variant fetches between fire times too.
    EXPECT_EQ(adapter.read()->size(), 1u);
}

// Built at start-up and started days later (a standby promoted), a
// scheduled source waits for its first fire after the start: the fires in
// between were the leader's.
TEST(HttpAdapter, AScheduledSourceStartedLateWaitsForItsNextFire) {
    Rig rig;
    auto s = source_at(rig.server.url());
    s.schedule = "0 0 * * *";
    // 2023-11-14 00:30 UTC.
    const std::chrono::sys_seconds built{std::chrono::seconds(1'699'921'800)};
    auto utc = std::make_shared<std::chrono::system_clock::time_point>(built);
    auto client = build_http_poll_client();
    ASSERT_TRUE(client.has_value());
    HttpAdapter adapter("http-main", {s}, *client, rig.clock, [utc] { return *utc; });
    *utc += std::chrono::hours(2 * 24 + 9);
    // It is now 16 November 09:30. The constructor had set the fire for 15 November 00:00, which
    // would be overdue; start moves it to 17 November 00:00.
    ASSERT_TRUE(adapter.start());
    EXPECT_TRUE(adapter.poll()->empty()) << "no fire since the start";
    EXPECT_TRUE(rig.server.requests().empty());
    *utc = built + std::chrono::hours(3 * 24) - std::chrono::minutes(30);
    // The clock stands exactly on that midnight, and a fire time that is just reached counts as
    // due.
    EXPECT_EQ(adapter.poll()->size(), 1u) << "the first midnight after the start";
}

TEST(HttpAdapter, ScheduleThatDoesNotParseLeavesTheInterval) {
    Rig rig;
    auto s = source_at(rig.server.url());
    s.schedule = "not a schedule";
    auto adapter = adapter_for(rig, s);
    // Due on the very first poll, as interval sources are; a working schedule would have waited
    // for a fire time.
    EXPECT_EQ(adapter->poll()->size(), 1u);
}

// A schedule that parses but never fires is shown on the source rather
// than leaving it silent for ever; nothing is fetched.
TEST(HttpAdapter, AScheduleThatNeverFiresIsShownOnTheSource) {
    // One expression is limited to a past year, the other asks for 30 February.
    for (const char* cron : {"0 0 1 1 * 2020", "0 0 30 2 *"}) {
        SCOPED_TRACE(cron);
        Rig rig;
        auto s = source_at(rig.server.url());
        s.schedule = cron;
        auto adapter = adapter_for(rig, s);
        ASSERT_TRUE(adapter->start());
        EXPECT_TRUE(adapter->poll()->empty());
        const auto devices = adapter->device_descriptors();
        ASSERT_EQ(devices.size(), 1u);
        // The constructor already set this message, so it is there even if the source is never
        // polled.
        EXPECT_EQ(devices.front().last_error, fmt::format("{}: cron '{}' has no upcoming fire time", s.id, cron));
        EXPECT_TRUE(rig.server.requests().empty());
    }
}

TEST(HttpAdapter, CommonScheduleOnly) {
    Rig rig;
    auto a = source_at(rig.server.url());
    a.schedule = "0 * * * *";
    auto b = a;
    b.id = "b";
    auto client = build_http_poll_client();
    ASSERT_TRUE(client.has_value());
    // schedule() looks only at the configured sources, so these short-lived adapters send no
    // request.
    EXPECT_EQ(HttpAdapter("h", {a, b}, *client).schedule(), "0 * * * *");
    b.schedule = "5 * * * *";
    EXPECT_EQ(HttpAdapter("h", {a, b}, *client).schedule(), std::nullopt);
    b.schedule.reset();
    // The source without a schedule comes first here, so the check on the front source answers,
    // not the comparison loop.
    EXPECT_EQ(HttpAdapter("h", {b, a}, *client).schedule(), std::nullopt);
    // Unparsable: the sources stay on their interval, so the slot must too.
    a.schedule = "not a schedule";
    b.schedule = a.schedule;
    // The texts are equal, so only the test for a parsed schedule can refuse them.
    EXPECT_EQ(HttpAdapter("h", {a, b}, *client).schedule(), std::nullopt);
}

}  // namespace
}  // namespace kelm::sources::http
