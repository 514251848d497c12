#include "engine/executor/sink_gauges.hpp"

#include "sinks/push_client/push_client.hpp"
#include "flow/sinks/sink_backlog.hpp"

namespace kelm::pipeline::executor {
namespace {

class HandleGauges final : public SinkGauges {
public:
    explicit HandleGauges(connector::SinkHandles sinks) : sinks_(std::move(sinks)) {}
    std::optional<std::chrono::milliseconds> push_full_retry_in() const override {
        return sinks_.push ? sinks_.push->full_retry_in() : std::nullopt;
    }
    bool clickhouse_full() const override { return sinks_.clickhouse && sinks_.clickhouse->full_now(); }
    bool postgres_full() const override { return sinks_.postgres && sinks_.postgres->full_now(); }

private:
    connector::SinkHandles sinks_;
};

}  // namespace

std::shared_ptr<const SinkGauges> sink_gauges_over(const connector::SinkHandles& sinks) {
    return std::make_shared<HandleGauges>(sinks);
}

}  // namespace kelm::pipeline::executor
