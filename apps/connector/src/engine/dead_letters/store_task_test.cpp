// Database work awaited from a coroutine through the trace store's hand-off.
#include "engine/dead_letters/store_task.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/executor/executor_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::dead_letters {
namespace {

namespace asio = boost::asio;
using executor::testing::Runtime;

// What one awaited task shows: its answer and the two threads involved. `worker` stays a
// default-constructed id, which names no thread, when the work did not run.
struct Ran {
    StoreTaskValue<int> result;
    std::thread::id worker;
    std::thread::id resumed;
};

// Takes `work` and `worker` by value, so the coroutine frame owns them across the suspension;
// `store` is a reference and has to outlive the run.
asio::awaitable<Ran> run_task(store::TraceStore& store, std::function<int()> work,
                              std::shared_ptr<std::thread::id> worker) {
    std::function<int()> noted = [work = std::move(work), worker] {
        *worker = std::this_thread::get_id();
        return work();
    };
    auto result = co_await run_store_task(store, std::move(noted));
    co_return Ran{std::move(result), *worker, std::this_thread::get_id()};
}

TEST(StoreTask, AnswersTheWorkOrWhyItGaveNothing) {
    enum class Pool { Threads, Inline, Dropping };
    struct Case {
        const char* name;
        Pool pool;
        std::function<int()> work;
        StoreTaskValue<int> expected;
    };
    // `throw 3` is no std::exception, so there is no what() to report and a fixed text is expected
    // in its place.
    const Case cases[] = {
        {"result", Pool::Threads, [] { return 7; }, 7},
        {"inline without a pool", Pool::Inline, [] { return 8; }, 8},
        {"throws", Pool::Threads, []() -> int { throw std::runtime_error("disk gone"); },
         std::unexpected(std::string("disk gone"))},
        {"throws something else", Pool::Threads, []() -> int { throw 3; },
         std::unexpected(std::string("unknown failure"))},
        {"dropped unrun", Pool::Dropping, [] { return 9; },
         std::unexpected(std::string("the task was dropped before it ran"))},
    };
    secrets::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::thread_pool pool(1);
        store::BlockingRunner runner;
        if (c.pool == Pool::Threads) runner = [&pool](std::function<void()> w) { asio::post(pool, std::move(w)); };
        // Destroys the function without calling it. The waiting coroutine must still be resumed,
        // with an error, or run() below would not return.
        if (c.pool == Pool::Dropping) runner = [](std::function<void()>) {};
        auto store = store::TraceStore::open((dir / (std::string(c.name) + ".db")).string(), nullptr, 0.0, runner);
        ASSERT_TRUE(store);
        Runtime runtime(1);
        auto worker = std::make_shared<std::thread::id>();
        const auto ran = runtime.run(run_task(**store, c.work, worker));
        EXPECT_EQ(ran.result, c.expected);
        // Threads are compared just where a pool was handed the work; the inline case has no
        // second thread to tell apart.
        if (c.pool == Pool::Threads) {
            // The work ran on the pool and the coroutine went back to its
            // own thread.
            EXPECT_NE(ran.worker, std::thread::id());
            EXPECT_NE(ran.resumed, ran.worker);
        }
        // The coroutine can resume while the pool thread is still finishing its task, so the count
        // is read after the join.
        pool.join();
        if (c.pool != Pool::Dropping) {
            EXPECT_EQ((*store)->in_flight(), 0);
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::dead_letters
