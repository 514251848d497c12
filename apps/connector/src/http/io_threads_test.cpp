/*
 * Checks which thread a ticket lands on and how its place is freed when it is destroyed, moved or
 * assigned over. The thread is found by comparing context addresses, and no handlers are posted.
 */
#include "http/io_threads.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace kelm::http {
namespace {

// Which thread each ticket landed on.
std::size_t thread_of(IoThreads& threads, const IoThreads::Ticket& ticket) {
    for (std::size_t i = 0; i < threads.size(); ++i)
        if (&threads.at(i) == &ticket.io()) return i;
    // The size is no valid index, so the caller's comparison fails as well.
    ADD_FAILURE() << "a ticket on no thread of the set";
    return threads.size();
}

TEST(IoThreadsTake, FillsAThreadUpToThePackThenSpreadsOverTheFewestHeld) {
    struct Case {
        const char* what;
        std::size_t threads;
        std::size_t pack;
        std::size_t takes;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"a few users share the first thread", 4, 3, 3, {0, 0, 0}},
        {"the next thread once the first is full", 3, 2, 6, {0, 0, 1, 1, 2, 2}},
        {"past every pack the fewest held, lowest first", 2, 1, 5, {0, 1, 0, 1, 0}},
        {"one thread takes everyone", 1, 2, 4, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IoThreads threads(c.threads, "kelm-test");
        // Tickets are kept until the case ends; a dropped one would free its place and change
        // where the next lands.
        std::vector<IoThreads::Ticket> held;
        std::vector<std::size_t> landed;
        for (std::size_t i = 0; i < c.takes; ++i) {
            held.push_back(threads.take(c.pack));
            landed.push_back(thread_of(threads, held.back()));
        }
        EXPECT_EQ(landed, c.expected);
    }
}

TEST(IoThreadsTake, AUserThatGoesFreesItsPlace) {
    IoThreads threads(2, "kelm-test");
    std::optional<IoThreads::Ticket> first(threads.take(2));
    auto second = threads.take(2);
    EXPECT_EQ(thread_of(threads, second), 0u);
    first.reset();
    // Thread 0 holds one again, under the pack: it takes the next user.
    auto third = threads.take(2);
    EXPECT_EQ(thread_of(threads, third), 0u);
    auto fourth = threads.take(2);
    EXPECT_EQ(thread_of(threads, fourth), 1u);

    // A moved ticket is counted once: the moved-from one releases nothing.
    IoThreads::Ticket moved(std::move(fourth));
    // Thread 1 must count one here. Counting the move again would make it 2 against 2, and the tie
    // would send this ticket to thread 0.
    auto fifth = threads.take(2);
    EXPECT_EQ(thread_of(threads, fifth), 1u);
    // Assigning over a ticket releases the place the old one held.
    moved = threads.take(2);
    // Both threads held two, so the tie went to thread 0, which now has three. Releasing the old
    // value leaves thread 1 with one, and the sixth ticket goes there.
    EXPECT_EQ(thread_of(threads, moved), 0u);
    auto sixth = threads.take(2);
    EXPECT_EQ(thread_of(threads, sixth), 1u);
}

}  // namespace
}  // namespace kelm::http
