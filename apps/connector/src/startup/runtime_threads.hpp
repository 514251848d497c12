// The service's threads: the service's io_context, which runs timers and
// whatever other parts post to "the service's executor", the HTTP server's
// connection threads and the engine's lane threads, each of these with an
// io_context of its own. All are sized to the processors this process may
// run on.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/io_threads.hpp"

namespace kelm::startup {

// The processors of this process's affinity mask (`taskset`, cgroup
// cpusets), not of the machine; at least one.
unsigned usable_processors();

class RuntimeThreads {
public:
    // Threads through `start` (std::thread when empty). One the system
    // refuses stops and joins those already running and throws
    // "Failed building the Runtime: <reason>".
    explicit RuntimeThreads(const http::ThreadStart& start = {});
    ~RuntimeThreads();
    RuntimeThreads(const RuntimeThreads&) = delete;
    RuntimeThreads& operator=(const RuntimeThreads&) = delete;

    // The service's executor: everything posted to the service rather than
    // to one connection or one lane.
    boost::asio::io_context service_io;
    // Where the HTTP server's connections run.
    http::IoThreads connections;
    // Where the engine's lanes run, lane i on thread i modulo their count.
    // A lane's steps then stay on one thread: a multi-threaded io_context
    // wakes another of its threads for nearly every hand-off, which cost
    // the record path two thirds of its throughput.
    http::IoThreads lanes;

    // One executor per lane thread, in thread order.
    std::vector<boost::asio::any_io_executor> lane_executors();

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace kelm::startup
