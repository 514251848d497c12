/*
 * Answers the engine's fullness questions from a shared sink set. Each gauge asks the sink of its
 * kind when it would take more: a time means full, and the two database gauges keep only whether
 * there is one.
 */
#include "engine/executor/sink_gauges.hpp"

namespace kelm::pipeline::executor {
namespace {

class SetGauges final : public SinkGauges {
public:
    explicit SetGauges(std::shared_ptr<const sinks::SinkSet> sinks) : sinks_(std::move(sinks)) {}
    std::optional<std::chrono::milliseconds> push_full_retry_in() const override {
        return retry_in(sinks::SinkKind::push);
    }
    bool clickhouse_full() const override { return retry_in(sinks::SinkKind::clickhouse).has_value(); }
    bool postgres_full() const override { return retry_in(sinks::SinkKind::postgres).has_value(); }

private:
    // No set and no sink of that kind both give nullopt, so a sink that is not configured reads as
    // not full.
    std::optional<std::chrono::milliseconds> retry_in(sinks::SinkKind kind) const {
        if (!sinks_) return std::nullopt;
        const auto& sink = sinks_->get(kind);
        return sink ? sink->full_retry_in() : std::nullopt;
    }
    std::shared_ptr<const sinks::SinkSet> sinks_;
};

}  // namespace

std::shared_ptr<const SinkGauges> sink_gauges_over(std::shared_ptr<const sinks::SinkSet> sinks) {
    return std::make_shared<SetGauges>(std::move(sinks));
}

}  // namespace kelm::pipeline::executor
