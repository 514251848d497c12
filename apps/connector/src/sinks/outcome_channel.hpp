// One sink's outcome answered from another thread (the push writer, the
// pool for blocking work) and awaited under the sink timeout.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "sinks/sink.hpp"

namespace kelm::sinks {

class OutcomeChannel {
public:
    explicit OutcomeChannel(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
    // From any thread; the first answer counts.
    void complete(SinkOutcome outcome);
    // The answer, or {name, "timeout", "{name} sink timed out after {ms}ms"}
    // when `timeout` passes first; what was handed over stays handed over.
    boost::asio::awaitable<SinkOutcome> wait(std::chrono::milliseconds timeout, std::string_view name);

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SinkOutcome)> channel_;
};

}  // namespace kelm::sinks
