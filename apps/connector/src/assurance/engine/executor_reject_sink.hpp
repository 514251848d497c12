// The reject output into the flow: each unverified print becomes one record
// of the source `verify`, its machine id the route key (the job's line, else
// its printer), so a flow source matching `verify:{line}` or `verify:*`
// decides what the plant does about it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "assurance/engine/reject_sink.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::assurance {

// One submission, then the record is dropped: a refusal is logged, nothing
// is kept or retried.
boost::asio::awaitable<void> deliver_reject_output(std::string route_key, nlohmann::json record,
                                                   std::shared_ptr<pipeline::PipelineExecutor> executor);

class ExecutorRejectSink final : public RejectSink {
public:
    // `runtime`: where each delivery task runs (the service's executor).
    ExecutorRejectSink(std::shared_ptr<pipeline::PipelineExecutor> executor, boost::asio::any_io_executor runtime);
    // Starts one delivery task and returns at once.
    void send(std::string route_key, nlohmann::json record) override;

private:
    std::shared_ptr<pipeline::PipelineExecutor> executor_;
    boost::asio::any_io_executor runtime_;
};

}  // namespace kelm::assurance
