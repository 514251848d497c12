/*
 * Drives the adapter through its public methods with a scripted library whose reads can block or
 * throw, a clock that moves only when told, and a wait that can give up at once or hold on until
 * an answer comes. That makes deadlines and back-off exact without long delays. The plain rules
 * for deadline, library path and record state are tested first, then polling against simulators
 * and through hung, throwing and refused reads, and last the loading and retrying of the library.
 * Native reads go to simulators on loopback.
 */
#include "sources/focas/focas_adapter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/thread_start.hpp"
#include "focas/simulator.hpp"

namespace kelm::sources::focas {
namespace {

namespace proto = kelm::focas;
using namespace std::chrono_literals;

// A library whose reads return a fixed reading, or block until released,
// or throw.
class FakeLibrary : public FocasLibrary {
public:
    // Counts the call before it can block or throw, so `reads` includes hung ones. The wait gives
    // up `mu` while it blocks, which lets `release` take it.
    ReadOutcome read_device(const FocasDevice& device) override {
        std::unique_lock lock(mu);
        ++reads;
        cv.wait(lock, [&] { return !hold; });
        if (throw_text) throw std::runtime_error(*throw_text);
        FocasReading r;
        r.run = 3;
        r.axes = {{"X", 1.5, "mm"}};
        // Names the device and marks the record as read through this library rather than by the
        // native client.
        r.extra["from"] = device.id;
        return r;
    }
    void release() {
        {
            // Set under the lock so that a reader between its check of `hold` and its sleep cannot
            // miss the change.
            std::lock_guard lock(mu);
            hold = false;
        }
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    int reads = 0;
    std::optional<std::string> throw_text;
};

// A loader answering from a script and counting its calls.
struct ScriptedLoader {
    // Shared pointers, so a test can flip `fail` and read `calls` after the adapter has taken its
    // copy of the loader. Loads fail until `fail` is cleared.
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<bool> fail = std::make_shared<bool>(true);
    LibraryLoader loader() {
        return [lib = library, calls = calls, fail = fail](const std::string& path) -> LibraryLoadResult {
            ++*calls;
            if (*fail) return std::unexpected(path + ": cannot open shared object file");
            return lib;
        };
    }
};

struct FakeClock {
    // Shared, so moving the time through `*now` also moves it for the adapter's copy of the
    // function; it starts at the clock's epoch.
    std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>();
    std::function<SteadyTime()> fn() {
        return [n = now] { return *n; };
    }
};

class SimulatorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = proto::start_focas_simulator(proto::SimulatorConfig{.run_demo = false});
        ASSERT_TRUE(started) << started.error();
        sim_ = std::move(*started);
    }
    std::uint16_t closed_port() {
        auto s = proto::start_focas_simulator(proto::SimulatorConfig{.run_demo = false});
        const auto port = (*s)->port();
        proto::stop_focas_simulator(**s);
        return port;
    }
    std::unique_ptr<proto::SimulatorHandle> sim_;
};

FocasConfig config(FocasMode mode, std::vector<FocasDevice> devices, std::optional<std::string> lib_path = {}) {
    return FocasConfig{.enabled = true, .mode = mode, .lib_path = std::move(lib_path), .devices = std::move(devices)};
}

const std::string& error_of(const core::CanonicalMachineData& rec) {
    return rec.metadata.at("error").get_ref<const std::string&>();
}

TEST(FocasAdapterRules, DeadlineFromTimeout) {
    // 1999 ms counts as one whole second, 1 + 10 = 11, and 2000 ms is the first to give 12; 0 is
    // raised to 1 before the 10 is added.
    for (const auto& [ms, want] : std::vector<std::pair<std::uint32_t, int>>{
             {0, 11}, {1500, 11}, {1999, 11}, {2000, 12}, {5000, 15}, {5999, 15}}) {
        EXPECT_EQ(read_deadline(ms), std::chrono::seconds(want)) << ms;
    }
}

TEST(FocasAdapterRules, EffectiveLibraryPath) {
    // The tests run without the vendor file in the working directory or beside the program.
    ASSERT_FALSE(default_library_present());
    // A set path is ignored in native mode. Without one, library mode names the default file
    // although it is absent, while automatic mode names none.
    EXPECT_EQ(effective_library_path(config(FocasMode::native, {}, "/x.so")), std::nullopt);
    EXPECT_EQ(effective_library_path(config(FocasMode::automatic, {}, "/x.so")), "/x.so");
    EXPECT_EQ(effective_library_path(config(FocasMode::library, {})), "fwlib30i64.dll");
    EXPECT_EQ(effective_library_path(config(FocasMode::automatic, {})), std::nullopt);
}

TEST(FocasAdapterRules, RecordStateFromReading) {
    struct Case {
        std::int16_t run, emergency, alarm;
        std::optional<std::int64_t> bits;
        core::RunState want;
    };
    // The second case has bits present but 0, which is no alarm; the last has only bits, 8, which
    // is one although the other codes are 0.
    for (const auto& c : std::vector<Case>{
             {0, 0, 0, std::nullopt, core::RunState::idle},
             {3, 0, 0, 0, core::RunState::running},
             {4, 0, 0, std::nullopt, core::RunState::running},
             {3, 0, 1, std::nullopt, core::RunState::alarm},
             {3, 1, 0, std::nullopt, core::RunState::alarm},
             {0, 0, 0, 8, core::RunState::alarm},
         }) {
        FocasReading r;
        r.run = c.run;
        r.emergency = c.emergency;
        r.alarm = c.alarm;
        r.alarm_bits = c.bits;
        EXPECT_EQ(reading_record(FocasDevice{.id = "m"}, r).status.state, c.want) << c.run << c.emergency << c.alarm;
    }
    FocasReading r;
    r.alarms = {{"OVERHEAT", "OH", 0, 1001}, {"SECOND", "PS", 0, 7}};
    r.spindle_speed = 800;
    r.read_warnings = {"w1"};
    r.extra["run"] = "replaced";
    const auto rec = reading_record(FocasDevice{.id = "", .name = "Mill"}, r);
    EXPECT_EQ(rec.machine.id, "unknown");
    EXPECT_EQ(rec.machine.name, "Mill");
    EXPECT_EQ(rec.status.alarm_code, "1001");
    EXPECT_EQ(rec.status.alarm_message, "OVERHEAT");
    ASSERT_TRUE(rec.spindle);
    EXPECT_EQ(rec.spindle->speed, 800);
    EXPECT_EQ(rec.spindle->load, std::nullopt);
    EXPECT_EQ(rec.quality, core::DataQuality::good);
    // Extra values follow the status codes and replace them.
    EXPECT_EQ(rec.metadata.at("run"), "replaced");
    EXPECT_FALSE(rec.metadata.contains("alarm_bits"));
    EXPECT_EQ(rec.metadata.at("read_warnings"), nlohmann::json::array({"w1"}));
}

// With no device, `start` has nothing to bring up and `poll` nothing to wait for; connected must
// still be true and not follow from a count of 0 reads.
TEST(FocasAdapter, EmptyDeviceListIsConnected) {
    FocasAdapter a(config(FocasMode::native, {}));
    ASSERT_TRUE(a.start());
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_TRUE(recs->empty());
    EXPECT_TRUE(a.descriptor().connected);
    EXPECT_EQ(a.descriptor().last_error, std::nullopt);
    EXPECT_EQ(a.descriptor().id, "focas-main");
    EXPECT_EQ(a.descriptor().source, "focas");
}

TEST(FocasAdapter, SimulatedDeviceIsReadAndLibraryNeverTried) {
    ScriptedLoader lib;
    // Library mode with a simulated device only: the loader would fail if asked, so the zero count
    // further down shows that neither `start` nor the polls asked.
    FocasAdapter a(config(FocasMode::library, {FocasDevice{.id = "sim1", .name = "Demo", .simulator = true}}),
                   {.loader = lib.loader()});
    ASSERT_TRUE(a.start());
    for (int i = 0; i < 2; ++i) {
        auto recs = a.poll();
        ASSERT_TRUE(recs);
        ASSERT_EQ(recs->size(), 1u);
        EXPECT_EQ((*recs)[0].source, "focas");
        EXPECT_EQ((*recs)[0].machine.id, "sim1");
        EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
        EXPECT_FALSE((*recs)[0].axes.empty());
        EXPECT_TRUE((*recs)[0].metadata.contains("run"));
    }
    EXPECT_EQ(*lib.calls, 0);
    EXPECT_EQ(a.device_descriptors()[0].data_points, 2u);
    EXPECT_TRUE(a.device_descriptors()[0].connected);
    EXPECT_EQ(a.descriptor().data_points, 2u);
    ASSERT_TRUE(a.stop());
    EXPECT_FALSE(a.device_descriptors()[0].connected);
    // A start after stop brings the simulator back.
    ASSERT_TRUE(a.start());
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
}

TEST(FocasAdapter, SimulatorThatCannotStartFailsEveryPoll) {
    // The start is not tried again between polls; its text is kept in the device state and answers
    // each of them.
    FocasAdapter a(config(FocasMode::native, {FocasDevice{.id = "s", .simulator = true}}),
                   {.start_simulator = [] { return std::unexpected(std::string("address in use")); }});
    ASSERT_TRUE(a.start());
    for (int i = 0; i < 2; ++i) {
        auto recs = a.poll();
        ASSERT_TRUE(recs);
        EXPECT_EQ(error_of((*recs)[0]), "cannot start the built-in FOCAS simulator: address in use");
        EXPECT_EQ((*recs)[0].status.state, core::RunState::offline);
    }
    EXPECT_EQ(a.descriptor().last_error,
              "all devices failed: s: cannot start the built-in FOCAS simulator: address in use");
}

TEST_F(SimulatorFixture, NativeDevicesInOrderWithOneUnreachable) {
    // `b` points to a closed port. Its failure must cost neither its place in the order nor the
    // reading of `a`.
    FocasAdapter a(config(FocasMode::native,
                          {FocasDevice{.id = "a", .host = "127.0.0.1", .port = sim_->port(), .timeout_ms = 1000},
                           FocasDevice{.id = "b", .host = "127.0.0.1", .port = closed_port(), .timeout_ms = 500}}));
    ASSERT_TRUE(a.start());
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0].machine.id, "a");
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
    EXPECT_EQ((*recs)[1].machine.id, "b");
    EXPECT_EQ((*recs)[1].quality, core::DataQuality::bad);
    const auto b_error = error_of((*recs)[1]);
    EXPECT_TRUE(a.descriptor().connected);
    // One success keeps the adapter connected, while the error still counts the failed device as 1
    // of 2.
    EXPECT_EQ(a.descriptor().last_error, "1/2 devices failed: b: " + b_error);
    EXPECT_EQ(a.device_descriptors()[1].last_error, b_error);
    const auto read_at = a.descriptor().last_read;
    ASSERT_TRUE(read_at);
    EXPECT_TRUE(read_at->ends_with("+00:00"));

    // Now every device fails: the last read time stays.
    proto::stop_focas_simulator(*sim_);
    recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_FALSE(a.descriptor().connected);
    EXPECT_TRUE(a.descriptor().last_error->starts_with("all devices failed: a: "));
    EXPECT_EQ(a.descriptor().last_read, read_at);
}

TEST(FocasAdapter, HungReadTimesOutThenBlocksTheNextPoll) {
    ScriptedLoader lib;
    *lib.fail = false;
    lib.library->hold = true;
    std::vector<std::chrono::seconds> limits;
    bool give_up_now = false;
    // Once set, the outer wait gives up at once instead of after 16 s.
    FocasAdapterOptions options{.loader = lib.loader(), .wait = [&](auto limit, const auto& wait_for) {
                                    // Waits for real during `start`, so that the library loads;
                                    // only waits after the switch are cut short and recorded.
                                    if (!give_up_now) return wait_for(limit);
                                    limits.push_back(limit);
                                    return false;
                                }};
    FocasAdapter a(config(FocasMode::library, {FocasDevice{.id = "m", .host = "h", .timeout_ms = 5000}}, "/lib.so"),
                   options);
    ASSERT_TRUE(a.start());
    give_up_now = true;
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ(error_of((*recs)[0]), "FOCAS read timed out after 16s");
    // 5000 ms gives a deadline of 5 + 10 = 15 s, and the poll waits 1 s more. There is one entry
    // for the one device.
    EXPECT_EQ(limits, std::vector<std::chrono::seconds>{16s});
    recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ(error_of((*recs)[0]), "previous FOCAS poll still running");
    give_up_now = false;
    lib.library->release();
    // The task ends and clears its flag; the next poll reads again.
    for (int i = 0; i < 200 && a.devices()[0].busy->load(); ++i) std::this_thread::sleep_for(10ms);
    recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
    EXPECT_EQ((*recs)[0].metadata.at("from"), "m");
}

TEST(FocasAdapter, ThrowingReadIsATaskFailure) {
    ScriptedLoader lib;
    *lib.fail = false;
    lib.library->throw_text = "library crashed";
    // The read's answer is waited for however long it takes, not against the
    // poll's deadline, which is not what this test checks.
    const BoundedWait until_answered = [](std::chrono::seconds,
                                          const std::function<bool(std::chrono::seconds)>& wait_for) {
        // Asks again every second until the job answers; the library load in `start` goes through
        // the same wait.
        while (!wait_for(1s)) {
        }
        return true;
    };
    FocasAdapter a(config(FocasMode::library, {FocasDevice{.id = "m", .host = "h"}}, "/lib.so"),
                   {.loader = lib.loader(), .wait = until_answered});
    ASSERT_TRUE(a.start());
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ(error_of((*recs)[0]), "poll task failed: library crashed");
    // Can be checked without waiting: the job and its flag are released before the exception
    // reaches the poll.
    EXPECT_FALSE(a.devices()[0].busy->load());
}

// At the system's thread limit every device still yields its record, and
// the next poll reads them again.
TEST(FocasAdapter, AThreadTheSystemRefusesIsATaskFailureOfItsDevice) {
    ScriptedLoader lib;
    *lib.fail = false;
    const std::vector<FocasDevice> devices{FocasDevice{.id = "m", .host = "h"}, FocasDevice{.id = "n", .host = "i"}};
    FocasAdapter a(config(FocasMode::library, devices, "/lib.so"), {.loader = lib.loader()});
    ASSERT_TRUE(a.start());
    {
        // Set up after `start`, whose library load needs a thread of its own, and lifted at the
        // end of the block.
        core::test_support::RefuseThreadStarts refuse;
        auto recs = a.poll();
        ASSERT_TRUE(recs);
        ASSERT_EQ(recs->size(), 2u);
        for (const auto& rec : *recs) {
            EXPECT_EQ(rec.status.state, core::RunState::offline);
            EXPECT_TRUE(error_of(rec).starts_with("poll task failed: ")) << error_of(rec);
        }
    }
    // Works only if the refused jobs gave back their busy flags; otherwise both devices would
    // report a poll still running.
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    for (const auto& rec : *recs) EXPECT_EQ(rec.quality, core::DataQuality::good) << rec.machine.id;
}

TEST(FocasAdapter, LibraryModeBacksOffAndRetriesOnPolls) {
    ScriptedLoader lib;
    FakeClock clock;
    // The simulated device runs next to the failing one, to show that a missing library holds up
    // only the device that needs it.
    FocasAdapter a(
        config(FocasMode::library, {FocasDevice{.id = "m", .host = "h"}, FocasDevice{.id = "s", .simulator = true}},
               "/opt/focas.so"),
        {.loader = lib.loader(), .clock = clock.fn()});
    ASSERT_TRUE(a.start());
    const std::string failure = "/opt/focas.so: cannot open shared object file";
    EXPECT_EQ(a.descriptor().last_error, failure);
    EXPECT_FALSE(a.use_native());
    EXPECT_EQ(*lib.calls, 1);
    EXPECT_EQ(a.next_library_attempt(), *clock.now + 5s);

    // Attempts follow 5, 10, 20, 40, 60, 60 s after each failure.
    const std::vector<int> waits = {5, 10, 20, 40, 60, 60};
    // Each pass polls 1 s before the retry is due and again on the second: in the first pass at 4
    // s, with still 1 load, then at 5 s, with 2. The bound stops one short because `waits[i + 1]`
    // is read at the end.
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
        *clock.now += std::chrono::seconds(waits[i]) - 1s;
        auto recs = a.poll();  // not yet due
        ASSERT_TRUE(recs);
        EXPECT_EQ(*lib.calls, static_cast<int>(i) + 1);
        EXPECT_EQ(error_of((*recs)[0]), failure);
        EXPECT_EQ((*recs)[1].quality, core::DataQuality::good) << error_of((*recs)[1]);  // the simulated device still reads
        *clock.now += 1s;
        ASSERT_TRUE(a.poll());
        EXPECT_EQ(*lib.calls, static_cast<int>(i) + 2);
        EXPECT_EQ(a.next_library_attempt(), *clock.now + std::chrono::seconds(waits[i + 1]));
    }

    // A retry that succeeds serves the same poll and resets the back-off.
    *lib.fail = false;
    *clock.now += 60s;
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
    EXPECT_EQ(a.retry_backoff(), 5s);
    EXPECT_EQ(a.next_library_attempt(), std::nullopt);
    EXPECT_EQ(a.library_error(), std::nullopt);
}

// A load that does not return is not started again at each retry (each
// would block behind it, a thread more every minute): the retry looks at the
// one still running, and takes its library once it ends.
TEST(FocasAdapter, ALoadStillRunningIsNotStartedAgain) {
    FakeClock clock;
    // The mutex guards `released` and `calls`, which the load's thread and the test both use. The
    // one condition variable serves both directions: the load tells that it began, and the test
    // tells it to go on.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
    auto library = std::make_shared<FakeLibrary>();
    LibraryLoader loader = [&](const std::string&) -> LibraryLoadResult {
        std::unique_lock lock(mu);
        ++calls;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return library;
    };
    // Before the release the wait ends at once; after it, it waits for the
    // load to end.
    BoundedWait wait = [&](std::chrono::seconds, const std::function<bool(std::chrono::seconds)>& wait_for) {
        std::unique_lock lock(mu);
        const bool done = released;
        // Let go before waiting: the load needs `mu` to begin and to return, and could not end
        // while this function held it.
        lock.unlock();
        return wait_for(done ? 30s : 0s);
    };
    FocasAdapter a(config(FocasMode::library, {FocasDevice{.id = "m", .host = "h"}}, "/opt/focas.so"),
                   {.loader = loader, .clock = clock.fn(), .wait = wait});
    ASSERT_TRUE(a.start());
    // This was the first attempt, hence `timed out`; the retries below find the same load and say
    // `still running`.
    EXPECT_EQ(a.descriptor().last_error, "FOCAS2 library load timed out");
    // 61 s is past the longest back-off of 60 s, so each of these polls is due a retry.
    for (int i = 0; i < 3; ++i) {
        *clock.now += 61s;
        auto recs = a.poll();
        ASSERT_TRUE(recs);
        EXPECT_EQ(error_of((*recs)[0]), "FOCAS2 library load still running");
    }
    {
        // The load's thread may not have begun yet: wait for it, then look.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return calls > 0; });
        EXPECT_EQ(calls, 1);
        released = true;
    }
    cv.notify_all();
    *clock.now += 61s;
    // This retry waits for the released load, takes its library and reads the device in the same
    // poll.
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ(a.library(), library);
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
    // Still one call after five looks at the load, the one in `start` included.
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);
}

TEST(FocasAdapter, LibraryModeWithoutAnyLibraryUsesNotLoadedText) {
    ScriptedLoader lib;
    FakeClock clock;
    std::size_t waits = 0;
    // The load's 15 s bound passes at once.
    FocasAdapter a(config(FocasMode::library, {FocasDevice{.id = "m", .host = "h"}}),
                   {.loader = lib.loader(), .clock = clock.fn(), .wait = [&](auto limit, const auto&) {
                        // Called for the load only: the device has no library, so no read is
                        // started and there is nothing else to wait for.
                        EXPECT_EQ(limit, 15s);
                        ++waits;
                        return false;
                    }});
    ASSERT_TRUE(a.start());
    EXPECT_EQ(a.descriptor().last_error, "FOCAS2 library load timed out");
    auto recs = a.poll();  // back-off running: no new attempt
    ASSERT_TRUE(recs);
    // The text kept from the load is used, not the general one for a library without a stored
    // error.
    EXPECT_EQ(error_of((*recs)[0]), "FOCAS2 library load timed out");
    EXPECT_EQ(waits, 1u);
}

TEST_F(SimulatorFixture, AutoModeFallsBackToNativeForGood) {
    ScriptedLoader lib;
    FakeClock clock;
    FocasAdapter a(config(FocasMode::automatic, {FocasDevice{.id = "a", .host = "127.0.0.1", .port = sim_->port()}},
                          "/missing.so"),
                   {.loader = lib.loader(), .clock = clock.fn()});
    ASSERT_TRUE(a.start());
    // The loader fails by default, so automatic mode chose native in `start`; that does not count
    // as an error of the adapter, and `last_error` stays empty.
    EXPECT_TRUE(a.use_native());
    EXPECT_EQ(a.descriptor().last_error, std::nullopt);
    *clock.now += 600s;
    // 600 s is far past any back-off, so the unchanged count below shows that no retry is merely
    // waiting for its time.
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
    EXPECT_EQ(*lib.calls, 1);  // polls never retry in auto mode
}

TEST_F(SimulatorFixture, AutoModeUsesALibraryThatLoads) {
    ScriptedLoader lib;
    *lib.fail = false;
    // The device points at a live simulator, so a native read could succeed as well; `from` and
    // the read count tell the two apart.
    FocasAdapter a(
        config(FocasMode::automatic, {FocasDevice{.id = "a", .host = "127.0.0.1", .port = sim_->port()}}, "/focas.so"),
        {.loader = lib.loader()});
    ASSERT_TRUE(a.start());
    EXPECT_FALSE(a.use_native());
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].metadata.at("from"), "a");
    EXPECT_EQ(lib.library->reads, 1);
}

}  // namespace
}  // namespace kelm::sources::focas
