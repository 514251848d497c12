// The local telemetry store `data.db` as a sink: each record is queued for
// the store's history writer without waiting; a store without a writer takes
// one insert per record, run on the pool for blocking work when there is one
// and awaited under the sink timeout.
#pragma once

#include <functional>
#include <memory>

#include "sinks/sink.hpp"

namespace kelm::telemetry {
class TelemetryStore;
}

namespace kelm::sinks::storage {

// Runs blocking work on the pool for it.
using BlockingRun = std::function<void(std::function<void()>)>;

class StorageSink final : public Sink {
public:
    // Without `blocking` the insert runs inline.
    StorageSink(std::shared_ptr<telemetry::TelemetryStore> store, BlockingRun blocking)
        : store_(std::move(store)), blocking_(std::move(blocking)) {}

    SinkKind kind() const override { return SinkKind::storage; }
    boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) override;
    // At shutdown: the history writer writes out what it holds.
    std::optional<std::future<void>> drain() override;

private:
    std::shared_ptr<telemetry::TelemetryStore> store_;
    BlockingRun blocking_;
};

}  // namespace kelm::sinks::storage
