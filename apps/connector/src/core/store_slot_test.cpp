/*
 * Checks that a slot keeps the first store it gets, whether that was set or made by the fallback,
 * and that a failed fallback can be tried again. A counter in the fallback shows how often it ran,
 * also with several threads reading at once.
 */
#include "core/store_slot.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

struct Box {
    int id = 0;
};

TEST(StoreSlot, TheFirstStoreStaysWhetherSetOrFallenBackTo) {
    // Both slots get a copy of the lambda, but the counter is captured by reference, so the copies
    // add to the same number.
    int fallbacks = 0;
    auto fallback = [&]() -> Result<std::shared_ptr<Box>> {
        ++fallbacks;
        return std::make_shared<Box>(Box{99});
    };

    // Set first: readers get it, a later set is dropped, the fallback never runs.
    StoreSlot<Box> set_first(fallback);
    // Asking whether the slot is filled must not run the fallback.
    EXPECT_FALSE(set_first.filled());
    auto file = std::make_shared<Box>(Box{1});
    EXPECT_TRUE(set_first.set(file));
    EXPECT_TRUE(set_first.filled());
    EXPECT_FALSE(set_first.set(std::make_shared<Box>(Box{2})));
    // Compares pointers, so an equal but separate Box would fail.
    EXPECT_EQ(set_first.get().value(), file);
    EXPECT_EQ(fallbacks, 0);

    // Read first: the stand-in fills the slot once and keeps it.
    StoreSlot<Box> read_first(fallback);
    auto stand_in = read_first.get().value();
    EXPECT_EQ(stand_in->id, 99);
    EXPECT_TRUE(read_first.filled());
    EXPECT_FALSE(read_first.set(file));
    EXPECT_EQ(read_first.get().value(), stand_in);
    EXPECT_EQ(fallbacks, 1);
}

TEST(StoreSlot, AFailingFallbackLeavesTheSlotEmpty) {
    bool broken = true;
    // `broken` is captured by reference, so clearing it later changes what the stored fallback
    // does.
    StoreSlot<Box> slot([&]() -> Result<std::shared_ptr<Box>> {
        if (broken) return fail("out of memory");
        return std::make_shared<Box>(Box{3});
    });
    auto first = slot.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "out of memory");
    EXPECT_FALSE(slot.filled());
    broken = false;
    EXPECT_EQ(slot.get().value()->id, 3);
}

TEST(StoreSlot, ConcurrentFirstReadersShareOneStandIn) {
    std::atomic<int> fallbacks{0};
    StoreSlot<Box> slot([&]() -> Result<std::shared_ptr<Box>> {
        ++fallbacks;
        return std::make_shared<Box>();
    });
    // Sized before the threads start: each thread writes only its own element, so the vector
    // itself needs no lock.
    std::vector<std::shared_ptr<Box>> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = slot.get().value(); });
    for (auto& t : readers) t.join();
    // The slot runs the fallback under its mutex, so the other readers wait and then find the
    // store in place.
    EXPECT_EQ(fallbacks.load(), 1);
    for (const auto& s : seen) EXPECT_EQ(s, seen.front());
}

}  // namespace
}  // namespace kelm::core
