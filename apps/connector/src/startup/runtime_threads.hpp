// The service's threads: the service's io_context, which runs the engine's
// lanes, timers and whatever other parts post to "the service's executor",
// and the HTTP server's connection threads, each with an io_context of its
// own. Both are sized to the processors this process may run on.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/io_threads.hpp"

namespace kelm::startup {

// The processors of this process's affinity mask (`taskset`, cgroup
// cpusets), not of the machine; at least one.
unsigned usable_processors();

class RuntimeThreads {
public:
    RuntimeThreads();
    ~RuntimeThreads();
    RuntimeThreads(const RuntimeThreads&) = delete;
    RuntimeThreads& operator=(const RuntimeThreads&) = delete;

    // The service's executor: the engine's lanes and everything posted to
    // the service rather than to one connection.
    boost::asio::io_context service_io;
    // Where the HTTP server's connections run.
    http::IoThreads connections;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace kelm::startup
