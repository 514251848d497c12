/*
 * Runs real workers through start_worker and call against emulated printers, and checks
 * status_fault against a table of status objects. A small line driver turns each job into one text
 * line, so what the peer received shows exactly which jobs went out and in what order. Most worker
 * tests start a worker inside a coroutine, send it requests and then compare three things: the
 * answer each caller got, the driver's print count and the text seen on the wire. Several depend
 * on timing: the peer holds an ACK for a set time so that a deadline, a cancellation or a second
 * request falls while a job is queued or printing.
 */
#include "printer/worker/printer_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log_capture_test_support.hpp"
#include "printer/link/link_test_support.hpp"

namespace kelm::printer::worker {
namespace {

namespace asio = boost::asio;
using link::PrinterLink;
using link::testing::bytes_of;
using link::testing::PeerConn;
using link::testing::PeerEmulator;
using link::testing::run_co;
using namespace std::chrono_literals;

// A line protocol standing in for a real driver: "JOB <message> <fields>\n"
// answered "ACK\n" or "NAK\n"; "ST\n" answered with one state word.
class LineDriver : public PrinterDriver {
public:
    // With resends_all set, the worker fills each job that has fields with the remembered ones it
    // lacks before print sees it.
    explicit LineDriver(bool resends_all = false) : resends_all_(resends_all) {}

    std::string_view name() const override { return "line"; }
    // The message "bad" is the one refusal made here. The worker runs this check before it opens
    // or uses a link, so such a job costs no connection.
    PrinterResult<void> check_job(const JobPlan& job) const override {
        if (job.message == "bad") return link::printer_fail(PrinterErrorKind::invalid, "bad message");
        return {};
    }
    bool resends_all_fields() const override { return resends_all_; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::acked; }
    asio::awaitable<PrinterResult<driver::StepNotes>> print(PrinterLink& link, const JobPlan& job,
                                                            driver::PrintProgress& progress) const override {
        // Counts attempts, not successes: a job that times out or is refused is counted too, so a
        // repeated send shows up as an extra print.
        ++prints;
        std::string line = "JOB " + job.message.value_or("-");
        for (const auto& [k, v] : job.fields) line += " " + k + "=" + v;
        // Set before the write, not after it: a write that fails part way may already have
        // delivered the line, and the worker must then not retry the job.
        progress.job_bytes_started = true;
        if (auto w = co_await link.write(line + "\n"); !w) co_return std::unexpected(w.error());
        auto reply = co_await link.read_until('\n', 64);
        if (!reply) co_return std::unexpected(reply.error());
        // The reply is compared without its newline, which read_until leaves off here; the peer's
        // read_through keeps it, hence "ST\n" on that side. The resulting rejected error is not a
        // link failure, so the worker keeps the connection.
        if (std::string(reply->begin(), reply->end()) != "ACK")
            co_return link::printer_fail(PrinterErrorKind::rejected, "printer refused the job");
        co_return driver::StepNotes{"sent " + job.message.value_or("-"), "acked"};
    }
    asio::awaitable<PrinterResult<nlohmann::json>> status(PrinterLink& link) const override {
        if (auto w = co_await link.write("ST\n"); !w) co_return std::unexpected(w.error());
        auto reply = co_await link.read_until('\n', 64);
        if (!reply) co_return std::unexpected(reply.error());
        // Reports ready as false with the peer's word as state and no status_text, so status_fault
        // gets as far as its last rule and returns that word.
        co_return nlohmann::json{
            {"protocol", "line"}, {"ready", false}, {"state", std::string(reply->begin(), reply->end())}};
    }

    // Mutable because print is const in the driver interface. Tests read it through their own
    // pointer to the driver the worker uses.
    mutable std::atomic<int> prints{0};

private:
    bool resends_all_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

JobPlan job(const std::string& message, Fields fields = {}) {
    return JobPlan{std::move(fields), message, {}};
}

// Answers every job line with ACK until the peer closes.
void ack_all(PeerConn& c) {
    // The loop ends when read_through yields nothing, which also ends the session.
    while (auto line = c.read_through('\n'))
        c.write(std::string(line->begin(), line->end()) == "ST\n" ? "paused\n" : "ACK\n");
}

// Holds a driver and the settings for a worker on the given peer. Copying the settings into
// start_worker copies the shared pointers, so the test and the worker see the same driver and the
// same connected flag. No turn is set, so these workers start without waiting.
struct Fixture {
    std::shared_ptr<LineDriver> driver;
    WorkerOptions settings;
    Fixture(const PeerEmulator& peer, std::chrono::milliseconds io_timeout = 1000ms, bool resends_all = false)
        : driver(std::make_shared<LineDriver>(resends_all)) {
        settings.transport = peer.transport();
        settings.connect_timeout = 1000ms;
        settings.io_timeout = io_timeout;
        settings.driver = driver;
    }
};

std::string text_of(const link::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The second job fails on io timeout after print has set job_bytes_started. The handler then skips
// the retry and turns the timeout into a rejected error, because a caller told "timeout" may send
// the job again.
TEST(PrinterWorker, AJobWrittenButNotConfirmedIsNeverSentAgain) {
    // First connection: acks the first job, then swallows the second
    // without an answer, past the io timeout.
    PeerEmulator peer([](PeerConn& c) {
        if (auto l = c.read_through('\n')) c.write("ACK\n");
        (void)c.read_through('\n');
        // Outlasts the 300 ms io timeout with the connection still open, so the driver's read
        // fails as a timeout and not as a closed link.
        std::this_thread::sleep_for(600ms);
    });
    Fixture f(peer, 300ms);
    auto [first, second, connected] =
        run_co([&]() -> asio::awaitable<std::tuple<PrinterResult<WorkerAnswer>, PrinterResult<WorkerAnswer>, bool>> {
            auto sender = start_worker(co_await asio::this_coro::executor, f.settings);
            auto a = co_await call(sender, job(std::string("one")), 5s);
            auto b = co_await call(sender, job(std::string("two")), 5s);
            // The flag is read while the sender still exists. Once the last sender goes, the
            // worker stops and clears the flag itself, which would hide whether the failed job had
            // dropped the link.
            co_return std::tuple{std::move(a), std::move(b), f.settings.connected->load()};
        }());
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, PrinterErrorKind::rejected);
    EXPECT_TRUE(second.error().message.starts_with("job written but not confirmed (timeout: "))
        << second.error().message;
    EXPECT_TRUE(second.error().message.ends_with("); it may have printed and is not sent again"));
    // One print for each job; a retry of the second would make it three and would need a second
    // connection.
    EXPECT_EQ(f.driver->prints.load(), 2);
    EXPECT_FALSE(connected);
    EXPECT_EQ(peer.connections(), 1u);
}

// The worker finds the closed link when it drains it, before print is called. The link was open
// from an earlier job and no job byte went out, so both conditions for a retry hold.
TEST(PrinterWorker, AStaleIdleLinkIsRetriedOnceAndTheJobPrintsOnce) {
    // The printer closes the connection after each job while idle.
    PeerEmulator peer([](PeerConn& c) {
        // Returning after one answer ends the session, which leaves the worker holding a link
        // whose peer has closed.
        if (auto l = c.read_through('\n')) c.write("ACK\n");
    });
    Fixture f(peer);
    core::test_support::LogCapture log("kelm_loom::printer::worker");
    auto [first, second] =
        run_co([&]() -> asio::awaitable<std::pair<PrinterResult<WorkerAnswer>, PrinterResult<WorkerAnswer>>> {
            auto sender = start_worker(co_await asio::this_coro::executor, f.settings);
            auto a = co_await call(sender, job(std::string("one")), 5s);
            // Gives the close time to arrive. If the second job started before it, the drain could
            // miss it, and the failure would come after the job's bytes and not be retried.
            asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
            co_await pause.async_wait(asio::use_awaitable);
            auto b = co_await call(sender, job(std::string("two")), 5s);
            co_return std::pair{std::move(a), std::move(b)};
        }());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(std::get<JobAnswer>(*second).steps, (driver::StepNotes{"sent two", "acked"}));
    const auto sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(text_of(sessions[0]), "JOB one\n");
    EXPECT_EQ(text_of(sessions[1]), "JOB two\n");
    ASSERT_EQ(log.lines().size(), 1u);
    // The "line" in brackets is the driver's name, and the text after it is the error that led to
    // the retry.
    EXPECT_NE(log.lines()[0].find("(line): transport: "), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("; retrying once on a fresh connection"), std::string::npos);
}

TEST(PrinterWorker, AFailureBeforeTheLinkOpenedIsNotRetried) {
    // The emulator is destroyed when the lambda returns, which leaves a port number that nothing
    // there listens on any more.
    auto port = [] {
        PeerEmulator gone([](PeerConn&) {});
        return gone.port();
    }();
    WorkerOptions settings;
    settings.transport = TcpTransport{"127.0.0.1", port};
    // The refusal comes at once; the limit only has to outlast a loaded
    // machine's delay in noticing it, or the failure reads as a time-out.
    settings.connect_timeout = 4s;
    auto driver = std::make_shared<LineDriver>();
    settings.driver = driver;
    auto r = run_co([&]() -> asio::awaitable<PrinterResult<WorkerAnswer>> {
        auto sender = start_worker(co_await asio::this_coro::executor, settings);
        co_return co_await call(sender, job(std::string("one")), 5s);
    }());
    ASSERT_FALSE(r.has_value());
    // The worker had no open link when it took the job, so it makes no second attempt and passes
    // the transport error on unchanged.
    EXPECT_EQ(r.error().kind, PrinterErrorKind::transport);
    EXPECT_EQ(driver->prints.load(), 0);
}

// "bad" is stopped by check_job and "one" by the printer's NAK. Neither counts as a link failure,
// so the connection opened for "one" is still up afterwards, and just that job reaches print.
TEST(PrinterWorker, RefusalsKeepTheLinkAndCheckFailuresNeverContactThePrinter) {
    PeerEmulator peer([](PeerConn& c) {
        while (auto l = c.read_through('\n')) c.write("NAK\n");
    });
    Fixture f(peer);
    auto [checked, refused, connected] =
        run_co([&]() -> asio::awaitable<std::tuple<PrinterResult<WorkerAnswer>, PrinterResult<WorkerAnswer>, bool>> {
            auto sender = start_worker(co_await asio::this_coro::executor, f.settings);
            auto a = co_await call(sender, job(std::string("bad")), 5s);
            auto b = co_await call(sender, job(std::string("one")), 5s);
            co_return std::tuple{std::move(a), std::move(b), f.settings.connected->load()};
        }());
    EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, "bad message"}));
    EXPECT_EQ(refused.error().kind, PrinterErrorKind::rejected);
    EXPECT_TRUE(connected);
    EXPECT_EQ(f.driver->prints.load(), 1);
}

// Traced through: the first job stores a=1 b=2. The second brings b=3, gains a=1 and stores both.
// The third has no fields, so it is neither filled nor stored. The fourth gains b=3 but is
// refused, so a=1 b=3 stays remembered, and the fifth goes out as a=1 b=3 c=9.
TEST(PrinterWorker, RemembersFieldsOfTheLastGoodJobForDriversThatResendAll) {
    PeerEmulator peer([](PeerConn& c) {
        while (auto l = c.read_through('\n')) c.write(text_of(*l).find("NAK") != std::string::npos ? "NAK\n" : "ACK\n");
    });
    Fixture f(peer, 1000ms, true);
    const std::vector<JobPlan> jobs = {job("m", Fields{{"a", "1"}, {"b", "2"}}), job("m", Fields{{"b", "3"}}), job("m"),
                                       // A failed job does not change what is remembered.
                                       job("m", Fields{{"a", "NAK"}}), job("m", Fields{{"c", "9"}})};
    run_co([&]() -> asio::awaitable<void> {
        auto sender = start_worker(co_await asio::this_coro::executor, f.settings);
        for (const auto& j : jobs) (void)co_await call(sender, j, 5s);
    }());
    const auto sessions = peer.sessions();
    // The refused job did not cost the link, so the five lines share one session.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(text_of(sessions[0]), "JOB m a=1 b=2\nJOB m a=1 b=3\nJOB m\nJOB m a=NAK b=3\nJOB m a=1 b=3 c=9\n");
}

TEST(PrinterWorker, StatusGetsItsFaultMember) {
    PeerEmulator peer(ack_all);
    Fixture f(peer);
    auto r = run_co([&]() -> asio::awaitable<PrinterResult<WorkerAnswer>> {
        auto sender = start_worker(co_await asio::this_coro::executor, f.settings);
        co_return co_await call(sender, StatusRequest{}, 5s);
    }());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The driver's object has no fault member; the worker adds it from the state word "paused".
    EXPECT_EQ(std::get<StatusAnswer>(*r).status.at("fault"), "paused");
}

// Reads the first job's line, makes its caller (bound to `leave`) stop
// waiting on `io`, then acknowledges the line; false when the link closed.
bool ack_once_the_caller_left(PeerConn& c, asio::io_context& io, asio::cancellation_signal& leave) {
    if (!c.read_through('\n')) return false;
    std::promise<void> told;
    // The signal is emitted on the io_context, where the waiting call runs, because a cancellation
    // signal must not be used from two threads at once.
    asio::post(io, [&] {
        leave.emit(asio::cancellation_type::terminal);
        told.set_value();
    });
    // Holds the ACK back until the cancellation has been emitted, and keeps the locals captured by
    // reference alive until the posted handler has used them.
    told.get_future().wait();
    c.write("ACK\n");
    return true;
}

// A worker that replaces another for the same printer (a changed definition)
// opens its link only once the other has served what was queued to it: on
// a serial line both would write to the printer at once and read each
// other's replies, a refused job counting as printed.
TEST(PrinterWorker, AReplacingWorkerWaitsForTheOneItReplaces) {
    link::testing::SocatPair pty;
    ASSERT_TRUE(pty.ready()) << "socat did not create the pty pair";
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    const int printer = ::open(pty.printer_end().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(printer, 0);
    // The printer holds the first job's answer a while: a line of the second
    // worker arriving meanwhile would be on the wire beside it.
    std::atomic<bool> interleaved{false};
    std::thread printer_side([&] {
        std::string seen;
        // Returns one line without its newline and leaves the rest in seen, so "JOB one\nJOB
        // two\n" arriving in one read still comes out as two lines. The wait applies to each poll,
        // not to the line as a whole.
        const auto read_line = [&](int wait_ms) -> std::optional<std::string> {
            for (;;) {
                if (const auto end = seen.find('\n'); end != std::string::npos) {
                    std::string line = seen.substr(0, end);
                    seen.erase(0, end + 1);
                    return line;
                }
                pollfd pfd{printer, POLLIN, 0};
                if (::poll(&pfd, 1, wait_ms) <= 0) return std::nullopt;
                char buf[256];
                const auto n = ::read(printer, buf, sizeof buf);
                if (n <= 0) return std::nullopt;
                seen.append(buf, static_cast<std::size_t>(n));
            }
        };
        if (!read_line(5000)) return;
        // The first worker has one job and waits for its ACK, so a line within these 500 ms can
        // come only from the second worker.
        if (read_line(500)) interleaved = true;
        (void)::write(printer, "ACK\n", 4);
        if (!interleaved && read_line(5000)) (void)::write(printer, "ACK\n", 4);
    });
    auto driver = std::make_shared<LineDriver>();
    WorkerOptions settings;
    settings.transport = SerialTransport{.path = pty.link_end()};
    // Must outlast the 500 ms for which the first answer is held, or the first job would fail on
    // its own timeout.
    settings.io_timeout = 3000ms;
    settings.driver = driver;
    // One permit, shared by both workers because each gets a copy of these settings. A worker
    // keeps it until its run ends.
    settings.turn = std::make_shared<const pipeline::node_env::AsyncSemaphore>(1);
    std::optional<PrinterResult<WorkerAnswer>> first;
    std::optional<PrinterResult<WorkerAnswer>> second;
    asio::io_context io;
    run_co(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto replaced = start_worker(ex, settings);
        asio::co_spawn(ex, call(replaced, job("one"), 8s),
                       [&](std::exception_ptr, PrinterResult<WorkerAnswer> r) { first = std::move(r); });
        // The spawned call has its own copy of the sender, so the queue outlives this reset. When
        // that call ends, the last sender goes, the stop mark is queued, and the first worker ends
        // and gives up its permit.
        replaced.reset();  // as the registry lets go of the entry it replaces
        auto replacing = start_worker(ex, settings);
        // The request sits in the second worker's queue while that worker waits for its turn, so
        // the 8 s deadline covers the first job as well.
        second = co_await call(replacing, job("two"), 8s);
    }());
    // The thread uses the descriptor and sets interleaved, so it must end before the one is closed
    // and the other is checked.
    printer_side.join();
    ::close(printer);
    EXPECT_FALSE(interleaved.load());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first) << first->error().text();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*second) << second->error().text();
}

// A job whose caller stops waiting while it is still queued is withdrawn,
// as after a timeout: the caller may send it again, and it would otherwise
// print with nobody to record it.
TEST(PrinterWorker, AQueuedJobWhoseCallerLeavesIsNotSent) {
    // Both are declared before the peer whose handler refers to them, so they are destroyed after
    // it.
    asio::io_context io;
    asio::cancellation_signal leave;
    // The first job's ACK waits until the second's caller has left.
    PeerEmulator peer([&](PeerConn& c) {
        if (!ack_once_the_caller_left(c, io, leave)) return;
        while (auto line = c.read_through('\n')) c.write("ACK\n");
    });
    Fixture f(peer);
    std::optional<PrinterResult<WorkerAnswer>> first;
    std::exception_ptr second_thrown;
    bool second_answered = false;
    run_co(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sender = start_worker(ex, f.settings);
        asio::co_spawn(ex, call(sender, job("one"), 5s),
                       [&](std::exception_ptr, PrinterResult<WorkerAnswer> r) { first = std::move(r); });
        // The signal is bound to this call alone, so the first caller goes on waiting and gets its
        // ACK.
        asio::co_spawn(
            ex, call(sender, job("two"), 5s),
            asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e, PrinterResult<WorkerAnswer>) {
                // With an exception set, the result argument carries no answer, so only the
                // exception is looked at.
                second_thrown = e;
                second_answered = !e;
            }));
    }());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first) << first->error().text();
    EXPECT_TRUE(second_thrown);
    EXPECT_FALSE(second_answered);
    // When the worker reaches the second item, its state is already abandoned, so the move from
    // queued to taken fails and the item is skipped.
    EXPECT_EQ(f.driver->prints.load(), 1);
    const auto sessions = peer.sessions();
    for (const auto& s : sessions) EXPECT_EQ(text_of(s).find("JOB two"), std::string::npos) << text_of(s);
}

// Here the job is already printing, so it can no longer be withdrawn. The caller still gets its
// own cancellation, not the "printer worker stopped" error that an ended wait would otherwise
// give.
TEST(PrinterWorker, ACallerThatStopsWaitingSeesItsCancellationNotAStoppedWorker) {
    asio::io_context io;
    asio::cancellation_signal leave;
    // The caller leaves once its job is on the wire; the ACK comes later.
    PeerEmulator peer([&](PeerConn& c) {
        if (ack_once_the_caller_left(c, io, leave)) c.wait_closed();
    });
    Fixture f(peer);
    std::exception_ptr thrown;
    std::optional<PrinterResult<WorkerAnswer>> answered;
    run_co(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sender = start_worker(ex, f.settings);
        asio::co_spawn(ex, call(sender, job(std::string("one")), 5s),
                       asio::bind_cancellation_slot(leave.slot(),
                                                    [&](std::exception_ptr e, PrinterResult<WorkerAnswer> r) {
                                                        thrown = e;
                                                        if (!e) answered = std::move(r);
                                                    }));
    }());
    ASSERT_FALSE(answered.has_value()) << (*answered ? "an answer" : answered->error().text());
    // Fatal on purpose: rethrowing a null exception pointer is undefined behaviour.
    ASSERT_TRUE(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(asio::error::operation_aborted));
    }
    // The job itself went on.
    EXPECT_EQ(f.driver->prints.load(), 1);
}

// The queue holds 64 requests and the worker has one in hand, so 65 fill it. The late call starts
// about 100 ms in and gives up at about 300 ms, well before the first ACK at 700 ms makes room, so
// its send is cancelled while still waiting.
TEST(PrinterWorker, The65thCallerWaitsForRoomAndTimesOutWithoutBeingQueued) {
    // The first job's ACK is held for a while; every other job is acked.
    PeerEmulator peer([](PeerConn& c) {
        bool first = true;
        while (auto l = c.read_through('\n')) {
            if (first) std::this_thread::sleep_for(700ms);
            first = false;
            c.write("ACK\n");
        }
    });
    Fixture f(peer, 3000ms);
    int ok = 0;
    PrinterResult<WorkerAnswer> late = std::unexpected(PrinterError{});
    run_co([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sender = start_worker(ex, f.settings);
        auto done = std::make_shared<int>(0);
        // One in service and 64 queued behind it.
        for (int i = 0; i < 65; ++i)
            asio::co_spawn(
                ex,
                [&, sender, done, i]() -> asio::awaitable<void> {
                    if ((co_await call(sender, job(std::string("j") + std::to_string(i)), 10s)).has_value()) ++ok;
                    ++*done;
                },
                asio::detached);
        // Lets the 65 calls send their requests before the late one tries.
        asio::steady_timer settle(ex, 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        late = co_await call(sender, job(std::string("late")), 200ms);
        // The spawned calls refer to locals of the test, and ok is final only when all 65 have
        // finished.
        while (*done < 65) {
            asio::steady_timer t(ex, 20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(ok, 65);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), (PrinterError{PrinterErrorKind::timeout,
                                          "printer did not finish within 200ms (queued behind other jobs or not "
                                          "answering)"}));
    // The late job never reached the queue, so it was never printed.
    EXPECT_EQ(f.driver->prints.load(), 65);
}

// A caller whose deadline passes is told what became of its job: one still
// queued is never served (the caller may send it again), one the worker was
// serving may have printed and is not to be sent again.
TEST(PrinterWorker, ADeadlineThatPassesSaysWhetherTheJobMayHavePrinted) {
    // Each job's ACK is held a while.
    std::mutex mu;
    std::vector<std::string> seen;
    PeerEmulator peer([&](PeerConn& c) {
        while (auto l = c.read_through('\n')) {
            {
                std::lock_guard lock(mu);
                // Recorded before the hold, so a job whose caller times out during it is listed
                // all the same.
                seen.push_back(text_of(*l));
            }
            std::this_thread::sleep_for(500ms);
            c.write("ACK\n");
        }
    });
    Fixture f(peer, 3000ms);
    PrinterResult<WorkerAnswer> queued = std::unexpected(PrinterError{});
    PrinterResult<WorkerAnswer> serving = std::unexpected(PrinterError{});
    run_co([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sender = start_worker(ex, f.settings);
        auto first_done = std::make_shared<bool>(false);
        asio::co_spawn(
            ex,
            [&, sender, first_done]() -> asio::awaitable<void> {
                (void)co_await call(sender, job(std::string("first")), 10s);
                *first_done = true;
            },
            asio::detached);
        // By the end of this pause the first job is on the wire. The next call gives up at about
        // 250 ms, before the ACK at 500 ms, so it is still queued and can be withdrawn.
        asio::steady_timer settle(ex, 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        // Queued behind the first, which takes 500 ms.
        queued = co_await call(sender, job(std::string("queued")), 150ms);
        // The next job must find the worker idle. Behind the first one it would spend its 200 ms
        // in the queue and end as a plain timeout.
        while (!*first_done) {
            asio::steady_timer t(ex, 20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // Taken at once, then held past its deadline.
        serving = co_await call(sender, job(std::string("serving")), 200ms);
        // A last job shows the worker went past the abandoned one.
        (void)co_await call(sender, job(std::string("last")), 10s);
    }());
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error().kind, PrinterErrorKind::timeout) << queued.error().text();
    ASSERT_FALSE(serving.has_value());
    EXPECT_EQ(serving.error(), (PrinterError{PrinterErrorKind::rejected,
                                             "printer did not finish within 200ms while serving the job; it may have "
                                             "printed and is not sent again"}));
    std::lock_guard lock(mu);
    // The withdrawn job is missing, and the one reported as possibly printed appears once, so the
    // worker did not send it again.
    EXPECT_EQ(seen, (std::vector<std::string>{"JOB first\n", "JOB serving\n", "JOB last\n"}));
}

// The rows fix the order of the rules and their edges. A problem that is not a string is skipped.
// " E12 " keeps its leading space after the prefix but loses the trailing one. An error code of 4
// with an empty error_state gives an empty text, not null. A code of -1 is passed over, so the
// ready rule decides, and it skips the empty status_text for state. A fault already in the object
// is ignored.
TEST(StatusFault, TheFirstRuleThatAppliesGivesTheFault) {
    struct Case {
        const char* status;
        const char* fault;  // null: no fault
    };
    const Case cases[] = {
        {R"({"problems":["head open",3,"ribbon out"],"ready":false})", "head open, ribbon out"},
        {R"({"problems":[],"fault_free":false,"faults":" E12 "})", "printer reports faults  E12"},
        {R"({"fault_free":false})", "printer reports faults"},
        {R"({"jet_state":"running","error_code":4,"error_state":""})", ""},
        {R"({"jet_state":"stopped"})", "jet stopped"},
        {R"({"error_code":-1,"ready":false,"status_text":"","state":"paused"})", "paused"},
        {R"({"error_code":7})", "error"},
        {R"({"ready":false})", "not ready"},
        {R"({"ready":true,"fault":"stale"})", nullptr},
        {R"({})", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_fault(nlohmann::json::parse(c.status)),
                  c.fault ? nlohmann::json(c.fault) : nlohmann::json(nullptr))
            << c.status;
}

}  // namespace
}  // namespace kelm::printer::worker
