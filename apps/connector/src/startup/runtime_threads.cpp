/*
 * Counts the processors available, then starts the connection, lane and service threads in that
 * order. The service threads sit in service_io.run(), which the work guard keeps from returning
 * while idle, until the destructor or a failed construction ends them.
 */
#include "startup/runtime_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/thread_name.hpp"

namespace kelm::startup {

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread, so a caller with a narrowed mask gets its own count.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
    }
    // A mask wider than cpu_set_t: the machine's count is the best guess.
    return std::max(1u, std::thread::hardware_concurrency());
}

// The function-level try also covers the members' initializers; its handler must not touch
// members, which are already destroyed by then.
RuntimeThreads::RuntimeThreads(const http::ThreadStart& start) try
    : connections(usable_processors(), "kelm-conn", start),
      lanes(usable_processors(), "kelm-lane", start),
      work_(boost::asio::make_work_guard(service_io)) {
    // On one processor this gives two service threads beside one connection thread and one lane
    // thread.
    const unsigned n = std::max(2u, usable_processors());
    try {
        for (unsigned i = 0; i < n; ++i)
            threads_.push_back(http::start_thread(start, [this, i] {
                core::name_this_thread(fmt::format("kelm-svc-{}", i));
                service_io.run();
            }));
    } catch (...) {
        // The members go next; a joinable thread among them would end the
        // process before the error is told.
        work_.reset();
        service_io.stop();
        for (auto& t : threads_) t.join();
        throw;
    }
} catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("Failed building the Runtime: {}", e.what()));
}

RuntimeThreads::~RuntimeThreads() {
    connections.stop();
    work_.reset();
    // Dropping the guard alone would let run() go on while timers are pending; stop() makes it
    // return without them, so the joins can finish.
    service_io.stop();
    for (auto& t : threads_) t.join();
    lanes.stop();
}

std::vector<boost::asio::any_io_executor> RuntimeThreads::lane_executors() {
    std::vector<boost::asio::any_io_executor> out;
    out.reserve(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) out.push_back(lanes.at(i).get_executor());
    return out;
}

}  // namespace kelm::startup
