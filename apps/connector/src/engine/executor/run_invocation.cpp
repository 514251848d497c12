/*
 * Drives one record's frame through its pipeline. `walk` pops work items from the invocation's
 * queue, runs the node behind each under its time bound, and turns the outcome into new queue
 * items, a settled acknowledgement or a step failure. When the queue is empty it asks for the next
 * join to fire, and the run ends when none does. `Step` carries what one item still holds between
 * the helpers, while the `Invocation` keeps the queue, trails and counters of the whole run. The
 * functions at the end set up the invocation and put `walk` under a `StepWatch`.
 */
#include "engine/executor/run_invocation.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <boost/asio/this_coro.hpp>

#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "engine/executor/pipeline_failure.hpp"
#include "engine/executor/step_watch.hpp"
#include "flow/model/node_step.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::executor {

namespace asio = boost::asio;
using records::NodeOutcome;
namespace outcome = records::outcome;

namespace {

// What awaiting a step gave: the node's outcome, or the time-out message
// when its bound passed first.
struct StepEnd {
    std::optional<NodeOutcome> outcome;
    std::string timeout;
};

// The frame is taken by reference, a move fewer a step: the node takes it
// over before the first suspension, and the caller awaits at once.
asio::awaitable<StepEnd> run_step(const records::PipelineNode& node, std::string_view node_id, std::string_view kind,
                                  Frame&& frame, records::StepContext& ctx, StepWatch& watch) {
    StepEnd end;
    // An untimed node runs without the watch, so no bound cuts it in mid-step. The deadline is
    // tested again when the walk takes up its next item that is not a fired join.
    if (node.untimed()) {
        end.outcome = co_await node.process(std::move(frame), ctx);
        co_return end;
    }
    // Only a node with `executor_timeout` gets a bound of its own: its `timeout()`, else the
    // default from the limits. Any other node runs up to the invocation deadline, and `bound_ms`
    // is then not used.
    const bool own = node.executor_timeout();
    const auto own_timeout = node.timeout();
    const std::uint64_t bound_ms =
        own_timeout ? static_cast<std::uint64_t>(own_timeout->count()) : ctx.limits.default_node_timeout_ms;
    auto step = node.process(std::move(frame), ctx);
    // A node's own bound counts from the moment it handed over its work.
    watch.begin(own ? core::steady_after(bound_ms) : ctx.deadline);
    // The exception is held back so that `watch.end()` runs on both paths. Only its answer tells
    // whether the exception is the node's own, to be rethrown, or came after the bound had passed
    // and must count as a time-out.
    std::exception_ptr thrown;
    try {
        end.outcome = co_await std::move(step);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (!watch.end()) {
        if (thrown) std::rethrow_exception(thrown);
        co_return end;
    }
    // Cancelled at its bound: whatever the node answered or threw after
    // that no longer counts, and the run's next waits must not see the
    // cancellation.
    co_await asio::this_coro::reset_cancellation_state();
    // An empty outcome is what tells `walk` that the step timed out, so an answer that came after
    // the bound has to be cleared.
    end.outcome.reset();
    end.timeout = own ? fmt::format("node '{}' ({}) timed out after {}ms", node_id, kind, bound_ms)
                      : fmt::format("node '{}' ({}) exceeded the invocation deadline of {}ms", node_id, kind,
                                    ctx.limits.total_deadline_ms);
    co_return end;
}

// The node's own last entry on a trail, if any.
const TraceEntry* own_last_entry(const std::vector<TraceEntry>& trail, std::string_view node_id) {
    // Searched from the back, so the latest entry counts if the node is on the trail more than
    // once. The result points into `trail`: callers must be done with it before they move the
    // trail away.
    for (auto it = trail.rbegin(); it != trail.rend(); ++it)
        if (it->node_id == node_id) return &*it;
    return nullptr;
}

// Does nothing for a node without stats. The three updates are separate relaxed atomics, so a
// reader may see the new count before the new latency.
void note_output(model::NodeStats* stats, std::uint64_t frames, std::uint64_t latency_us) {
    if (stats == nullptr) return;
    stats->out.fetch_add(frames, std::memory_order_relaxed);
    stats->total_us.fetch_add(latency_us, std::memory_order_relaxed);
    stats->last_ts.store(core::Instant::now().unix_millis(), std::memory_order_relaxed);
}

// Which bound ended the run. It also decides the verdict: the step limit settles as failed, the
// deadline as retry.
enum class Kill { StepLimit, Deadline };

// One step being run: the item's place in the flow and what it still holds.
struct Step {
    WorkItem item;
    std::optional<core::Ack> ack;
    // Null only until `walk` has looked up the target. `refs` reads through it without a check, so
    // no sample or failure may be recorded before that.
    const NodeSlot* slot = nullptr;
    std::string kind;
    std::uint64_t latency_us = 0;
    // A flow test's recorder and the step's input as its sample shows it.
    records::TestRecorder* recorder = nullptr;
    // Filled only under a recorder, and before the node takes the frame away.
    std::optional<nlohmann::json> input;

    // The result points into this step and its recorder, so it is meant for a single call and must
    // not outlive the step. Without a recorder `dry_run` and `input` stay unset.
    model::NodeStepRefs refs(model::DebugSampler* debug) const {
        model::NodeStepRefs r;
        r.node_id = item.target;
        r.stats = slot->stats.get();
        r.debug = debug;
        if (recorder != nullptr) r.dry_run = &recorder->steps();
        if (input) r.input = &*input;
        return r;
    }

    // Does nothing in a live run. It hands on no debug sampler, because the code that calls it
    // feeds watchers through `debug_sample` itself.
    void sample(std::string_view status, std::optional<nlohmann::json> output, std::string detail) const {
        if (recorder != nullptr)
            model::record_test_step(refs(nullptr), status, std::move(output), std::move(detail), latency_us);
    }
};

// A flow test's sample of a step that put frames out: the one output, or
// the list of them (of port and value pairs for an emit). A node that let a
// record through after an error of its own reports that error.
void sample_outputs(const Step& step, const std::vector<std::pair<std::string_view, Frame>>& outputs, bool continued) {
    if (step.recorder == nullptr) return;
    nlohmann::json output;
    // One continued frame {"v":1} is shown as {"v":1}, and two as a list of both. An emit is a
    // list even for one frame, as in [{"port":"hi","value":{"v":1}}], and a step that put out
    // nothing shows [].
    if (continued && outputs.size() == 1) {
        output = outputs.front().second.value.get();
    } else {
        output = nlohmann::json::array();
        for (const auto& [port, frame] : outputs) {
            if (continued)
                output.push_back(frame.value.get());
            else
                output.push_back({{"port", port}, {"value", frame.value.get()}});
        }
    }
    if (!outputs.empty()) {
        // Only the first output's trail is searched for the node's own error. A failed entry
        // without a message does not count, and the step is then sampled "ok".
        const auto* own = own_last_entry(outputs.front().second.trace, step.item.target);
        if (own != nullptr && own->status == model::TraceStatus::Fail && own->message) {
            step.sample("error", std::move(output), *own->message);
            return;
        }
    }
    step.sample("ok", std::move(output), "");
}

// Ends the whole run, not just this step. It moves the item's trail away and settles its
// acknowledgement, so the caller must leave its loop afterwards.
void kill_invocation(Invocation& inv, Step& step, Kill kill, std::uint64_t steps, const records::StepContext& ctx) {
    const bool limit = kill == Kill::StepLimit;
    // The current item has already been popped, hence the one added: with two items still queued,
    // three frames are reported as discarded.
    const auto queued = inv.queue.size() + 1;
    if (limit) {
        core::module_logger("kelm_loom::pipeline::executor")
            ->error("pipeline step limit exceeded ({} > {}); killing invocation {} ({} queued frame(s) discarded)",
                    steps, ctx.limits.max_node_steps, inv.id, queued);
    } else {
        core::module_logger("kelm_loom::pipeline::executor")
            ->error("pipeline deadline of {} ms exceeded; killing invocation {} ({} queued frame(s) discarded)",
                    ctx.limits.total_deadline_ms, inv.id, queued);
    }
    const std::string text = limit ? "step limit exceeded" : "invocation deadline exceeded";
    auto* stats = inv.stats();
    if (stats != nullptr) stats->count_loss(limit ? stats->step_limit_kills : stats->deadline_kills);
    // The latency is 0 because the node was never started.
    model::record_node_failure(step.refs(inv.services().debug.get()), text, 0);
    if (limit)
        ++inv.failures;
    else
        ++inv.retries;
    if (stats != nullptr) {
        report_pipeline_failure({limit ? "step_limit" : "deadline", inv.pipeline().name(), step.item.target, step.kind,
                                 inv.source, inv.machine_id, text, inv.id});
    }
    inv.keep_trail(std::move(step.item.frame.trace));
    const auto verdict = limit ? Verdict::Failed : Verdict::Retry;
    if (step.ack) {
        step.ack->set_error(text);
        step.ack->settle(verdict);
    }
    inv.settle(verdict, false);
}

// Routes the frames of a Continue, ContinueAfter or Emit. Each pair is
// (port, frame); the step's reference settles done, or failed when a frame
// met an unwired port. Only frames that continue on "out" may end there as
// the flow's terminal output; an emitted port without wires is a loss.
void route_outputs(Invocation& inv, Step& step, std::vector<std::pair<std::string_view, Frame>> outputs,
                   bool continued) {
    auto* stats = inv.stats();
    auto* debug = inv.services().debug.get();
    const auto& node_id = step.item.target;

    // A first pass over the outputs, before any frame is moved: the fork needs the full number of
    // branches when it is opened, and the stats and samples read the frames while they are still
    // whole. One port with two targets and another with one give `fanout` 3 and `leaving` 2.
    std::uint64_t fanout = 0;
    std::uint64_t leaving = 0;
    std::vector<const PortEdges*> wires;
    wires.reserve(outputs.size());
    for (const auto& [port, frame] : outputs) {
        const auto* edges = step.slot->port(port);
        // A port with an empty target list is treated like a missing one, so the second pass only
        // has to test for null.
        if (edges != nullptr && edges->targets.empty()) edges = nullptr;
        wires.push_back(edges);
        // A frame on "out" without wires still leaves the node, as the
        // flow's terminal output.
        if (edges != nullptr || continued) ++leaving;
        if (edges != nullptr) fanout += edges->targets.size();
    }
    note_output(step.slot->stats.get(), leaving, step.latency_us);
    sample_outputs(step, outputs, continued);

    // A node with a `compensate` entry leaves one copy per output in `inv.completed`, taken before
    // the frames move on. The copies give up their acknowledgement, so they hold no part of the
    // record's settling. A step that is itself an undo leaves none.
    if (step.slot->compensate && !step.item.undo) {
        for (const auto& [port, frame] : outputs) {
            auto kept = frame.clone();
            kept.ack.reset();
            inv.completed.push_back({std::move(kept), node_id, *step.slot->compensate});
        }
    }

    // The fork is sized by targets, not by frames: two frames on a port with three targets give a
    // fanout of 6. `branch` is declared outside the loop because all frames of this step share it.
    const auto fork = inv.open_fork(fanout, step.kind == "map");
    std::uint32_t branch = 0;
    Verdict verdict = Verdict::Done;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto& [port, frame] = outputs[i];
        const auto* edges = wires[i];
        if (debug != nullptr && (edges != nullptr || continued)) debug->debug_sample(node_id, "out", *frame.value, "");
        if (edges == nullptr && !continued) {
            if (stats != nullptr) stats->count_loss(stats->unwired_drops);
            core::module_logger("kelm_loom::pipeline::executor")
                ->warn("pipeline: node '{}' port '{}' is unwired; frame dropped", node_id, port);
            inv.keep_trail(std::move(frame.trace));
            // The loop goes on after an unwired port: frames on the other ports are still sent,
            // and the verdict stays failed once it is set.
            verdict = Verdict::Failed;
            continue;
        }
        // Reached once for each frame that is not dropped, in output order, and before the frame
        // is moved into the queue.
        if (step.ack && step.ack->wants_output()) step.ack->store_output(frame.value.get());
        if (edges == nullptr) {
            if (stats != nullptr) stats->terminal_unrouted.fetch_add(1, std::memory_order_relaxed);
            if (step.recorder != nullptr) step.recorder->record_terminal_output(node_id, frame.value.get());
            inv.keep_trail(std::move(frame.trace));
            continue;
        }
        // Each frame that goes on carries a part of this step's acknowledgement. A step without
        // one sends its frames on without one too.
        frame.ack = step.ack ? std::optional<core::Ack>(step.ack->add_part()) : std::nullopt;
        inv.enqueue_edges(node_id, edges->targets, std::move(frame), step.item.forks, fork, branch, step.item.undo);
    }
    // Settled last: by now every queued frame holds its own part, so the record cannot look
    // finished while branches still wait in the queue.
    if (step.ack) step.ack->settle(verdict);
}

void end_with_drop(Invocation& inv, Step& step, outcome::Drop drop) {
    const auto& node_id = step.item.target;
    const auto* own = own_last_entry(drop.trace, node_id);
    // A Drop outcome stands for two endings. A sink whose own last entry is Ok, or that left no
    // entry, has delivered and counts one output. A sink with another status, or a node of any
    // other kind, has dropped the record and counts none.
    const bool delivered = step.kind == "sink" && (own == nullptr || own->status == model::TraceStatus::Ok);
    note_output(step.slot->stats.get(), delivered ? 1 : 0, step.latency_us);
    const std::string detail = own != nullptr && own->message ? *own->message : "";
    // A sink that took the record reports it as its output, to watchers
    // and to the recorder alike.
    if (auto* debug = inv.services().debug.get(); debug != nullptr)
        debug->debug_sample(node_id, delivered ? "out" : "drop", nullptr, delivered ? "" : detail);
    if (delivered)
        step.sample("ok", step.input, "");
    else
        step.sample("drop", std::nullopt, detail);
    inv.keep_trail(std::move(drop.trace));
    // Done for a drop as well as for a delivery: the record's path ends here and no retry is asked
    // for.
    if (step.ack) step.ack->settle(Verdict::Done);
}

// Takes the acknowledgement and the forks out of the step, so it has to come after all other use
// of them. Only the stage "fail" gives the verdict failed; "timeout" and "retry" both give retry.
StepFailure failure_of(Step& step, std::optional<Frame> error_copy, std::optional<LetterCopy> letter,
                       std::string_view stage, std::string message) {
    StepFailure f;
    f.ack = std::move(step.ack);
    f.error_copy = std::move(error_copy);
    f.letter = std::move(letter);
    f.node_id = step.item.target;
    f.kind = step.kind;
    f.stage = stage;
    f.message = std::move(message);
    f.forks = std::move(step.item.forks);
    f.verdict = stage == "fail" ? Verdict::Failed : Verdict::Retry;
    f.undo = step.item.undo;
    return f;
}

// The run itself, on the watch's strand.
asio::awaitable<std::vector<TraceEntry>> walk(Frame frame, Invocation& inv, std::string start,
                                              records::StepContext& ctx, StepWatch& watch) {
    {
        WorkItem first;
        first.frame = std::move(frame);
        first.target = std::move(start);
        inv.queue.push_back(std::move(first));
    }
    auto* stats = inv.stats();
    auto* debug = inv.services().debug.get();
    auto* insight = inv.services().insight.get();

    for (;;) {
        // Joins fire only when nothing is queued, since until then another branch might still
        // arrive. After one has fired the queue is looked at again, and the run ends when no join
        // is left to fire.
        if (inv.queue.empty()) {
            if (inv.fire_next_join()) continue;
            break;
        }
        Step step{.item = std::move(inv.queue.front())};
        inv.queue.pop_front();
        // Taken out of the frame before the node gets it, so that settling the record stays with
        // this loop.
        step.ack = std::exchange(step.item.frame.ack, std::nullopt);
        step.slot = inv.pipeline().slot(step.item.target);
        if (step.slot == nullptr || !step.slot->node) {
            core::module_logger("kelm_loom::pipeline::executor")
                ->warn("pipeline: node '{}' missing at runtime", step.item.target);
            inv.keep_trail(std::move(step.item.frame.trace));
            // Settles as retry, not as failed, and ends only this item: the rest of the queue
            // still runs.
            if (step.ack) step.ack->settle(Verdict::Retry);
            continue;
        }
        const auto& node = *step.slot->node;
        step.kind = std::string(node.kind());
        // Refers into `step.item`, so it stays good while single fields are moved out, but must
        // not be used once the whole item has been handed over, as it is to a join below.
        const auto& node_id = step.item.target;
        step.recorder = ctx.recorder;
        if (step.recorder != nullptr) step.input = step.item.frame.value.get();

        // A precomputed item is a join that has fired. Its arrivals passed through this block one
        // by one when they came in, so the result is neither counted as a step nor tested against
        // the deadline again.
        if (!step.item.precomputed) {
            // The counter returns its old value, hence the added one. With a limit of 1 the first
            // step counts 1 and runs, while the second counts 2 and ends the run.
            const auto steps = ctx.steps.fetch_add(1, std::memory_order_relaxed) + 1;
            if (steps > ctx.limits.max_node_steps) {
                kill_invocation(inv, step, Kill::StepLimit, steps, ctx);
                break;
            }
            if (std::chrono::steady_clock::now() >= ctx.deadline) {
                kill_invocation(inv, step, Kill::Deadline, steps, ctx);
                break;
            }
            if (step.slot->stats) step.slot->stats->in.fetch_add(1, std::memory_order_relaxed);
            if (debug != nullptr) debug->debug_sample(node_id, "in", *step.item.frame.value, "");
            // A join is not run like other nodes: the arrival is parked together with its
            // acknowledgement, and the join comes back later as a precomputed item.
            if (node.as_join() != nullptr) {
                inv.add_join_arrival(std::move(step.item), std::move(step.ack));
                continue;
            }
        }

        // A join that cannot merge fails the record for good like any step, so
        // it parks its base branch's record; a merged one goes on.
        const bool merged = step.item.precomputed && step.item.precomputed->kind == JoinResult::Kind::Merged;
        std::optional<LetterCopy> letter;
        // Taken before the node runs, because the frame is moved into it and a failure could no
        // longer read the input. Merged joins and `pass` steps keep none.
        if (inv.keep_inputs && !merged && step.kind != "pass") {
            const auto& f = step.item.frame;
            letter = LetterCopy{f.value, f.origin, f.replay_of, f.ts};
        }
        std::optional<Frame> error_copy;
        // Like the letter, this copy must exist before the frame is moved. It is made whenever the
        // error port has a target, whether or not the step then fails, so wiring that port costs a
        // clone for each step of the node.
        if (const auto* error_port = step.slot->port("error");
            !merged && error_port != nullptr && !error_port->targets.empty()) {
            error_copy = step.item.frame.clone();
            // A resume marker names the approval of this step's node; down the
            // error port the record is new to any approve node it meets.
            error_copy->approval_resume = {};
        }

        // A step cut at its bound takes the frame, and the steps it took so
        // far, with it; a traced frame's path then ends with them kept. An
        // error copy carries them on its own.
        std::optional<std::vector<TraceEntry>> trail_before;
        if (!step.item.precomputed && !node.untimed() && step.item.frame.traced && !step.item.frame.trace.empty() &&
            !error_copy)
            trail_before = step.item.frame.trace;

        const auto started = std::chrono::steady_clock::now();
        StepEnd end;
        if (step.item.precomputed) {
            auto& fired = *step.item.precomputed;
            // The join's result takes the form of a node's answer, so the code below need not tell
            // them apart: merged becomes a Continue, failed a Fail, and timed out leaves the
            // outcome empty, which leads to the time-out branch.
            switch (fired.kind) {
                case JoinResult::Kind::Merged: {
                    std::vector<Frame> frames;
                    frames.push_back(std::move(step.item.frame));
                    end.outcome = outcome::Continue{std::move(frames)};
                    break;
                }
                case JoinResult::Kind::Failed:
                    end.outcome = outcome::Fail{std::move(fired.message), std::move(step.item.frame.trace)};
                    break;
                case JoinResult::Kind::TimedOut:
                    // The time-out branch keeps only `trail_before`, which is never set for a
                    // join, so the join's trail has to be kept here.
                    inv.keep_trail(std::move(step.item.frame.trace));
                    end.timeout = std::move(fired.message);
                    break;
            }
        } else {
            // Points into this pass's `step`, so it holds good only while the node runs.
            ctx.record_ack = step.ack ? &*step.ack : nullptr;
            // In a flow test an exception is replaced by a `NodeThrew` that carries the node's id,
            // thrown once the handler has been left. Exceptions not derived from std::exception
            // pass through unchanged there too.
            std::optional<NodeThrew> threw;
            try {
                end = co_await run_step(node, node_id, step.kind, std::move(step.item.frame), ctx, watch);
            } catch (const std::exception& e) {
                // A flow test names the node that threw.
                if (ctx.recorder == nullptr) throw;
                threw.emplace(std::string(node_id), e.what());
            }
            if (threw) throw *threw;
            ctx.record_ack = nullptr;
        }
        step.latency_us = micros_since(started);
        if (stats != nullptr) stats->note_latency(step.kind, step.latency_us);

        // Reached when a node was cut at its bound or a join timed out.
        if (!end.outcome) {
            core::module_logger("kelm_loom::pipeline::executor")->warn("{}", end.timeout);
            if (stats != nullptr) stats->count_loss(stats->node_timeouts);
            if (trail_before) inv.keep_trail(std::move(*trail_before));
            // The run writes the time-out entry itself, since whatever a cut node answered is
            // gone. It comes after the kept trail, so the path reads in order.
            inv.trace.push_back(
                TraceEntry{node_id, step.kind, "out", model::TraceStatus::Timeout, core::Instant::now(), end.timeout});
            model::record_node_failure(step.refs(debug), end.timeout, step.latency_us);
            if (stats != nullptr && insight != nullptr)
                insight->record_node_call(node_id, step.latency_us, CallOutcome::Retry);
            auto message = end.timeout;
            co_await inv.fail_step(
                failure_of(step, std::move(error_copy), std::move(letter), "timeout", std::move(message)), ctx);
            continue;
        }

        auto& result = *end.outcome;
        // Fail and Retry are noted as such; a Drop counts as Ok just like frames that go on. A
        // fired join's outcome is not noted here.
        if (stats != nullptr && insight != nullptr && !step.item.precomputed) {
            const auto call = std::holds_alternative<outcome::Fail>(result)    ? CallOutcome::Fail
                              : std::holds_alternative<outcome::Retry>(result) ? CallOutcome::Retry
                                                                               : CallOutcome::Ok;
            insight->record_node_call(node_id, step.latency_us, call);
        }

        if (auto* after = std::get_if<outcome::ContinueAfter>(&result)) {
            if (!step.ack) {
                // The hook must still hear when the record settles, and how:
                // the run holds a part of its own until it ends.
                auto [ack, receiver] = core::Ack::create();
                inv.outcome_parts.push_back(ack.add_part());
                step.ack = std::move(ack);
            }
            // The hook must be in place before the frames are routed, because `route_outputs`
            // settles this acknowledgement at its end.
            step.ack->on_settle(std::move(after->hook));
            std::vector<std::pair<std::string_view, Frame>> outputs;
            for (auto& f : after->frames) outputs.emplace_back("out", std::move(f));
            route_outputs(inv, step, std::move(outputs), true);
        } else if (auto* cont = std::get_if<outcome::Continue>(&result)) {
            std::vector<std::pair<std::string_view, Frame>> outputs;
            for (auto& f : cont->frames) outputs.emplace_back("out", std::move(f));
            route_outputs(inv, step, std::move(outputs), true);
        } else if (auto* emit = std::get_if<outcome::Emit>(&result)) {
            std::vector<std::pair<std::string_view, Frame>> outputs;
            // The port names are only viewed, not copied. They live in `emit->frames`, which `end`
            // keeps alive until routing is done.
            for (auto& [port, f] : emit->frames) outputs.emplace_back(port, std::move(f));
            route_outputs(inv, step, std::move(outputs), false);
        } else if (auto* drop = std::get_if<outcome::Drop>(&result)) {
            end_with_drop(inv, step, std::move(*drop));
        } else {
            // Only Fail and Retry are left here, so the `std::get` calls below cannot miss.
            const bool permanent = std::holds_alternative<outcome::Fail>(result);
            auto& message =
                permanent ? std::get<outcome::Fail>(result).message : std::get<outcome::Retry>(result).message;
            auto& trail = permanent ? std::get<outcome::Fail>(result).trace : std::get<outcome::Retry>(result).trace;
            // The log line and the failure record get the redacted text, while `fail_step`
            // receives the message as the node gave it. It is moved there last, after every other
            // use.
            const auto masked = privacy::redact_text(message);
            core::module_logger("kelm_loom::pipeline::executor")
                ->warn("node '{}' ({}) failed: {}", node_id, step.kind, masked);
            if (stats != nullptr) stats->count_loss(stats->node_failures);
            model::record_node_failure(step.refs(debug), masked, step.latency_us);
            inv.keep_trail(std::move(trail));
            co_await inv.fail_step(failure_of(step, std::move(error_copy), std::move(letter),
                                              permanent ? "fail" : "retry", std::move(message)),
                                   ctx);
        }
    }
    // Reached after a kill as well as at the normal end. The invocation is used up by this call
    // and must not be touched afterwards.
    co_return std::move(inv).complete();
}

}  // namespace

asio::awaitable<std::vector<TraceEntry>> run_invocation(Frame frame, Invocation& inv, std::string start,
                                                        records::StepContext& ctx) {
    auto watch = std::make_shared<StepWatch>(co_await asio::this_coro::executor, ctx.deadline);
    // `walk` borrows the watch by reference, so it is created while `watch` still holds the
    // pointer, which is then handed to `StepWatch::run` along with it.
    auto run = walk(std::move(frame), inv, std::move(start), ctx, *watch);
    co_return co_await StepWatch::run(std::move(watch), std::move(run));
}

asio::awaitable<std::vector<TraceEntry>> run_frame_at(Frame frame, std::shared_ptr<const CompiledPipeline> pipeline,
                                                      std::optional<std::string> start, records::StepContext& ctx,
                                                      RunServices services) {
    std::string from = start && pipeline->slot(*start) != nullptr ? std::move(*start) : pipeline->input.entry;
    const bool keep_inputs = ctx.dead_letters != nullptr && ctx.recorder == nullptr;
    // When `debug_for` is given, the sampler it picks for this record's source and machine
    // replaces the one in `services`, even if it picks none.
    if (services.debug_for) services.debug = services.debug_for(frame.source, frame.machine_id);
    // Built from the frame's ids before the frame itself is moved on. It lives in this coroutine,
    // which awaits the run, so the reference passed below stays good to the end.
    Invocation inv(std::move(pipeline), frame.source, frame.machine_id, frame.invocation_id, std::move(services),
                   keep_inputs);
    co_return co_await run_invocation(std::move(frame), inv, std::move(from), ctx);
}

asio::awaitable<std::vector<TraceEntry>> run_frame(Frame frame, std::shared_ptr<const CompiledPipeline> pipeline,
                                                   records::StepContext& ctx, RunServices services) {
    // Not a coroutine itself: the arguments move straight into `run_frame_at`, while `ctx` goes by
    // reference and must outlive the run.
    return run_frame_at(std::move(frame), std::move(pipeline), std::nullopt, ctx, std::move(services));
}

InvocationRunner make_invocation_runner(RunServices services) {
    // A sampler that `run_frame_at` picks for one record is set on that run's copy of the
    // services, so it does not carry over to the next job.
    return [services = std::move(services)](InvocationJob job, records::StepContext& ctx) {
        // The coroutine takes its own copies: this lambda may go before the
        // run ends.
        return run_frame_at(std::move(job.frame), std::move(job.pipeline), std::move(job.start_node), ctx, services);
    };
}

}  // namespace kelm::pipeline::executor
