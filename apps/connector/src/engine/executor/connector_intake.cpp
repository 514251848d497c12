/*
 * Takes one machine record from its caller's thread into a route's lane. The route is looked up
 * first, then the sinks are checked, and after that the record is turned into a frame and queued.
 * A full sink sends a record with an acknowledgement straight back, while one without is held on
 * the calling thread. From the enqueue on, the acknowledgement travels in the frame, so this code
 * settles it itself on the earlier exits alone.
 */
#include "engine/executor/connector_intake.hpp"

#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_shared.hpp"
#include "engine/executor/pipeline_failure.hpp"

namespace kelm::pipeline::executor {

namespace {

// Waits on the poll thread until no reachable sink is full; false when one
// stayed full for the whole hold.
bool wait_for_sinks(const PipelineExecutor& engine, std::string_view source, std::string_view machine_id) {
    const auto& waits = engine.intake_waits();
    const auto deadline = std::chrono::steady_clock::now() + waits.hold;
    while (true) {
        // Looked at before the deadline, so a sink that drained during the last sleep still counts
        // and a hold of zero gets one look. The sleep is not cut to the time left: the wait can
        // overrun the hold by about one recheck.
        if (!engine.sink_full()(source, machine_id)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(waits.recheck);
    }
}

}  // namespace

Result<void> dispatch_connector_record(PipelineExecutor& engine, core::CanonicalMachineData record,
                                       std::optional<core::Ack> ack,
                                       std::optional<std::chrono::milliseconds> lane_wait) {
    auto key = engine.route(record.source, record.machine.id, true);
    auto& stats = engine.stats();
    if (!key) {
        // Kept so that the flow editor can show what an unrouted machine sends.
        engine.last_records().offer(record.source, record.machine.id,
                                    records::SharedValue(core::record_to_json_value(record)));
        stats.unrouted.fetch_add(1, std::memory_order_relaxed);
        // Done and a success for the caller: Retry would bring the record back to the same absent
        // route.
        if (ack) ack->settle(core::AckOutcome::Done);
        return {};
    }

    // The check may be unset, and calling an empty std::function throws; wait_for_sinks relies on
    // this test.
    if (engine.sink_full() && engine.sink_full()(record.source, record.machine.id)) {
        stats.backpressured.fetch_add(1, std::memory_order_relaxed);
        if (ack) {
            // Nothing has run, so a redelivery repeats no side effect.
            ack->settle(core::AckOutcome::Retry);
            return fail("a sink is full; the record was sent back");
        }
        // This hold applies whatever `lane_wait` says, so a bounded caller can still wait the
        // whole hold here.
        if (!wait_for_sinks(engine, record.source, record.machine.id)) {
            stats.backpressure_lost.fetch_add(1, std::memory_order_relaxed);
            engine_drops().fetch_add(1, std::memory_order_relaxed);
            // Seconds as a double keep fractions: a hold of 400ms reads 0.4s, not 0s.
            const double held_secs = std::chrono::duration<double>(engine.intake_waits().hold).count();
            const auto text = fmt::format(
                "record from '{}' dropped: a sink stayed full (on_full: block) for {}s and this source cannot be "
                "re-read",
                record.source, held_secs);
            report_pipeline_failure(PipelineFailureEvent{
                .stage = "fail",
                .flow = *key,
                .node_id = "backpressure",
                .node_kind = "sink",
                .source = record.source,
                .machine_id = record.machine.id,
                .message = text,
            });
            return fail(text);
        }
    }

    // What a loss to a full lane is reported with, kept only for a bounded
    // wait (an inject): a polled record's hand-over copies nothing more.
    struct LaneLoss {
        std::string flow, source, machine_id;
    };
    std::optional<LaneLoss> loss;
    // Copied before `record` and `key` are moved from below.
    if (lane_wait && !ack) loss = LaneLoss{*key, record.source, record.machine.id};
    // Source and id are copied out first because the next call moves the whole record, and the
    // order in which its arguments are evaluated is not fixed.
    std::string source = record.source;
    std::string machine_id = record.machine.id;
    const auto ts = record.timestamp;
    auto frame = records::Frame::make(core::record_to_json_value(std::move(record)), std::move(source),
                                      std::move(machine_id));
    frame.ts = ts;
    const bool sent_back = ack.has_value();
    frame.ack = std::move(ack);
    // Counted from here, so time spent on a full sink does not shorten it: a 400ms hold and a 50ms
    // lane wait can add up to 450ms.
    const auto until = lane_wait ? std::optional(std::chrono::steady_clock::now() + *lane_wait) : std::nullopt;
    auto queued = engine.enqueue_blocking(std::move(frame), std::nullopt, std::move(key), until);
    if (!queued) {
        const auto reason = executor_error_text(queued.error());
        core::module_logger(kExecutorLogTarget)->warn("pipeline enqueue failed: {}", reason);
        // A shutdown raises no alert. No drop is counted here, since the enqueue has done so and a
        // second add would count the record twice.
        if (queued.error() == ExecutorError::QueueFull && loss) {
            // Lost for good, like a record a full sink kept out: alerted too.
            report_pipeline_failure(PipelineFailureEvent{
                .stage = "fail",
                .flow = loss->flow,
                .node_id = "backpressure",
                .node_kind = "lane",
                .source = loss->source,
                .machine_id = loss->machine_id,
                .message = fmt::format("record from '{}' dropped: the lane stayed full for {}s", loss->source,
                                       std::chrono::duration<double>(*lane_wait).count()),
            });
        }
        return fail(fmt::format("record {}: {}", sent_back ? "sent back" : "dropped", reason));
    }
    return {};
}

}  // namespace kelm::pipeline::executor
