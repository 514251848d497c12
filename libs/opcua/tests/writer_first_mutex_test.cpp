// The address space's lock lets a waiting writer in before new readers, so
// that readers taking turns cannot hold the feed of values off.
#include "opcua/writer_first_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace kelm::opcua {
namespace {

TEST(WriterFirstSharedMutex, AWaitingWriterComesBeforeNewReaders) {
    WriterFirstSharedMutex mutex;
    std::shared_lock first(mutex);
    // Readers share the lock while nobody waits to write.
    ASSERT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
    EXPECT_FALSE(mutex.try_lock());

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        wrote = true;
    });
    // Once the writer waits, a new reader is turned away; a lock that lets
    // readers in first would take this one for as long as the test runs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool turned_away = false;
    while (!turned_away && std::chrono::steady_clock::now() < give_up) {
        if (mutex.try_lock_shared()) {
            mutex.unlock_shared();
            std::this_thread::yield();
        } else {
            turned_away = true;
        }
    }
    EXPECT_TRUE(turned_away);
    EXPECT_FALSE(wrote.load());
    first.unlock();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
}

}  // namespace
}  // namespace kelm::opcua
