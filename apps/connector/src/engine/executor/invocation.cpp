#include "engine/executor/invocation.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace kelm::pipeline::executor {

Invocation::Invocation(std::shared_ptr<const CompiledPipeline> pipeline, std::string source_, std::string machine_id_,
                       std::uint64_t id_, RunServices services, bool keep_inputs_)
    : source(std::move(source_)),
      machine_id(std::move(machine_id_)),
      id(id_),
      keep_inputs(keep_inputs_),
      started(std::chrono::steady_clock::now()),
      pipeline_(std::move(pipeline)),
      services_(std::move(services)) {}

ForkOpening Invocation::open_fork(std::uint64_t fanout, bool from_map) {
    // A map's children are a fork the next join merges, one child as well:
    // without it that join would take the fork around the map instead.
    if (!pipeline_->has_join || fanout == 0 || (fanout < 2 && !from_map)) return {};
    const auto fork_id = ++fork_counter;
    fork_started[fork_id] = std::chrono::steady_clock::now();
    return {true, fork_id};
}

void Invocation::enqueue_edges(std::string_view from, const std::vector<std::string>& targets, Frame&& frame,
                               const ForkStack& parent, ForkOpening fork, std::uint32_t& branch, bool undo) {
    if (targets.empty()) {
        // Ended here, as a frame handed over and dropped: its part of the
        // acknowledgement settles now, not when the caller's copy goes.
        [[maybe_unused]] const Frame dropped = std::move(frame);
        return;
    }
    const auto fill = [&](WorkItem& item, std::size_t i) {
        item.frame = i + 1 < targets.size() ? frame.clone() : std::move(frame);
        item.forks = parent;
        if (fork.opened) item.forks.push_back({fork.fork_id, branch++});
        item.target = targets[i];
        item.from = std::string(from);
        item.undo = undo;
    };
    // Built where they wait: a record's envelope is moved once fewer a step.
    if (!undo) {
        for (std::size_t i = 0; i < targets.size(); ++i) fill(queue.emplace_back(), i);
        return;
    }
    std::vector<WorkItem> items(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) fill(items[i], i);
    for (auto it = items.rbegin(); it != items.rend(); ++it) queue.push_front(std::move(*it));
}

void Invocation::keep_trail(std::vector<TraceEntry> trail) {
    for (auto& entry : trail) {
        if (!trace_steps.emplace(entry.node_id, entry.port, entry.ts, static_cast<std::uint8_t>(entry.status.value))
                 .second)
            continue;
        trace.push_back(std::move(entry));
    }
}

void Invocation::settle(Verdict verdict, bool keep_undo) {
    auto pending = std::exchange(queue, {});
    for (auto& item : pending) {
        if (keep_undo && item.undo) {
            queue.push_back(std::move(item));
            continue;
        }
        keep_trail(std::move(item.frame.trace));
        if (item.frame.ack) item.frame.ack->settle(verdict);
    }
    auto waiting = std::exchange(joins, {});
    for (auto& join : waiting) {
        if (keep_undo && join.undo) {
            joins.push_back(std::move(join));
            continue;
        }
        for (auto& arrival : join.arrivals) {
            keep_trail(std::move(arrival.frame.trace));
            if (arrival.ack) arrival.ack->settle(verdict);
            // A share still in the frame settles as retry when it goes.
            arrival.frame = Frame{};
        }
    }
}

std::vector<TraceEntry> Invocation::complete() && {
    if (services_.stats && services_.insight) {
        const auto outcome = failures != 0 ? CallOutcome::Fail : retries != 0 ? CallOutcome::Retry : CallOutcome::Ok;
        services_.insight->record_flow_run(pipeline_->input.entry, micros_since(started), outcome, retries);
    }
    for (auto& held : deferred)
        if (held.ack) held.ack->settle(held.verdict);
    deferred.clear();
    const Verdict outcome = retries != 0 ? Verdict::Retry : failures != 0 ? Verdict::Failed : Verdict::Done;
    for (auto& part : outcome_parts) part.settle(outcome);
    outcome_parts.clear();
    auto result = without_repeated_steps(std::move(trace));
    // Whatever is still queued or waiting goes with the invocation; their
    // acknowledgements settle as retry.
    queue.clear();
    joins.clear();
    completed.clear();
    return result;
}

std::uint64_t micros_since(SteadyTime start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return us <= 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::vector<TraceEntry> without_repeated_steps(std::vector<TraceEntry> entries) {
    using Key = std::tuple<std::string_view, std::string_view, core::Instant, std::uint8_t>;
    std::set<Key> seen;
    std::vector<TraceEntry> kept;
    kept.reserve(entries.size());
    // Keys view the input, which stays put until the loop ends.
    for (auto& entry : entries) {
        Key key{entry.node_id, entry.port, entry.ts, static_cast<std::uint8_t>(entry.status.value)};
        if (!seen.insert(key).second) continue;
        kept.push_back(entry);
    }
    return kept;
}

}  // namespace kelm::pipeline::executor
