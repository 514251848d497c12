// The adapter of an inject source: it turns the source's fixed payload into
// a record, when fired through the sources API, every `interval_ms`, or at
// each fire time of its `schedule`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "scheduler/cron_expr.hpp"
#include "sources/kinds/runtime_source.hpp"
#include "sources/runtime/clock.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::connector {

class InjectAdapter final : public sources::SourceAdapter {
public:
    InjectAdapter(sources::kinds::InjectSource source, std::shared_ptr<Clock> clock);

    // The record the payload stands for: the payload read as a machine
    // record, with source "inject", the source's id as machine id and the
    // time of the fire as its timestamp where the payload names none. A
    // payload carrying its own timestamp keeps it, so that a recorded record
    // is replayed as it was.
    Result<core::CanonicalMachineData> fire() const;

    std::string name() const override;
    Result<void> start() override;
    Result<void> stop() override { return {}; }
    // A record when the repeat period has passed (nothing when it is 0), or,
    // with a schedule, when its next fire time (UTC) has come: the slot polls
    // a scheduled source when the scheduler fires it, and once as it starts.
    Result<sources::Records> poll() override;
    sources::AdapterDescriptor descriptor() const override;
    std::vector<sources::DeviceDescriptor> device_descriptors() const override;
    std::optional<std::string> schedule() const override { return source_.schedule; }
    // A fire from the schedule or the sources API: the record at once,
    // counted and timed in the source's status.
    Result<sources::Records> read() override;

private:
    sources::kinds::InjectSource source_;
    std::shared_ptr<Clock> clock_;
    // Loop-clock ms of the last timed fire; none before the first.
    std::optional<std::int64_t> last_emit_ms_;
    // The schedule and its next fire time in wall-clock ms; none when there
    // is no schedule, or it has no further fire time.
    std::optional<scheduler::CronExpr> cron_;
    std::optional<std::int64_t> next_fire_ms_;
    std::atomic<std::uint64_t> emitted_{0};
    // Set and read on the slot's worker only, as every adapter call is.
    std::optional<std::string> last_read_;
};

}  // namespace kelm::connector
