// What a failed step means for its record: the error route, the count and
// alert, the dead letter, the aborted forks and the undo steps.
#include "engine/executor/invocation_failure.hpp"

#include <fmt/format.h>

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/alert.hpp"
#include "engine/executor/invocation.hpp"
#include "engine/executor/pipeline_failure.hpp"
#include "flow/store/dead_letter_store.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::executor {

namespace asio = boost::asio;

// Awaits the insert the store hands off to its blocking runner; the run
// resumes on its own executor.
asio::awaitable<store::DeadLetterWriteResult> store_dead_letter(const store::DeadLetterStore& letters,
                                                                store::NewDeadLetter letter) {
    // The completion signature carries only the write result, with no error code or exception in
    // front, so co_await returns a refused write as a value to inspect. The store is held by
    // reference and must outlive the wait.
    return asio::async_initiate<decltype(asio::use_awaitable), void(store::DeadLetterWriteResult)>(
        [&letters](auto handler, store::NewDeadLetter parked) {
            // Read from the handler before the next line moves it away. The tracked work keeps the
            // run's executor from running dry while the insert is under way.
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            // Shared ownership makes the callback copyable although the awaitable's handler can
            // only be moved.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            // The store's runner holds the runtime's executor only as
            // work-counting executors, each given up with the callback that
            // holds it (a strand's reference before the work count): the
            // runtime, which may be gone as soon as the invocation resumes,
            // keeps running until the runner has let go of everything of it.
            letters.write(parked, [held, home](const store::DeadLetterWriteResult& result) {
                // The result is copied because the resume runs after this callback may have
                // returned; posting brings the run back to its own executor.
                asio::post(home, [held, result]() mutable { std::move(*held)(result); });
            });
        },
        asio::use_awaitable, std::move(letter));
}

// Counts every refusal but admits one per repeat interval, returning how many it covers, itself
// included. After a first refusal returns 1, three more inside the interval return nullopt and the
// next one after it returns 4.
std::optional<std::uint64_t> RefusalAlertGate::admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    ++held_back_;
    if (last_alert_ && now - *last_alert_ < repeat_) return std::nullopt;
    last_alert_ = now;
    return std::exchange(held_back_, 0);
}

void raise_dead_letter_refused(const store::DeadLetterWriteError& error, std::string_view what) {
    // One gate serves the whole process, so refusals from different nodes and pipelines add up,
    // and only the admitted one's text goes out.
    static RefusalAlertGate gate(kRefusalAlertRepeat);
    const auto refusals = gate.admit(std::chrono::steady_clock::now());
    if (!refusals) return;
    std::string message = fmt::format("{}: {}", what, error.message);
    if (*refusals > 1) message += fmt::format(" ({} letters refused since the previous alert)", *refusals);
    auto alert =
        core::Alert::make("critical", "dead_letter_queue_full", "Dead-letter queue is full", std::move(message));
    alert.error = error.message;
    alert.value = static_cast<double>(*refusals);
    core::emit_alert(std::move(alert));
}

namespace {

TraceEntry executor_entry(std::string node_id, std::string kind, std::string port, model::TraceStatus status,
                          std::string message) {
    return TraceEntry{std::move(node_id),   std::move(kind),   std::move(port), status,
                      core::Instant::now(), std::move(message)};
}

}  // namespace

asio::awaitable<void> Invocation::fail_step(StepFailure f, const records::StepContext& ctx) {
    // Redacted once and used for everything below: acknowledgement error, `_error`, alert, letter
    // and trace. The original text is moved from and must not be read again.
    const std::string message = privacy::redact_text(std::move(f.message));
    if (f.ack) f.ack->set_error(f.stage == "timeout" ? message : fmt::format("{}: {}", f.node_id, message));

    const NodeSlot* slot = pipeline_->slot(f.node_id);
    const PortEdges* error_port = slot != nullptr ? slot->port("error") : nullptr;
    // A wired error port takes failures of stage "fail" and "timeout", but a "retry" only while
    // error_on_fail is unset. A non-null port implies a non-null slot, so the last test may
    // dereference it.
    const bool routed = error_port != nullptr && !error_port->targets.empty() && f.error_copy &&
                        (f.stage != "retry" || !slot->error_on_fail);
    if (routed) {
        if (auto* s = stats()) s->error_routed.fetch_add(1, std::memory_order_relaxed);
        nlohmann::json error = {{"node", f.node_id}, {"kind", f.kind}, {"message", message}, {"stage", f.stage}};
        auto& record = *f.error_copy;
        if (record.value->is_object()) {
            record.value.edit()["_error"] = std::move(error);
        } else {
            // A value that is not an object cannot hold the extra key, so 5 becomes an object with
            // `_error` and a `value` of 5.
            nlohmann::json wrapped = {{"_error", std::move(error)}, {"value", record.value.get()}};
            record.value.set(std::move(wrapped));
        }
        if (record.traced)
            record.trace.push_back(executor_entry(f.node_id, f.kind, "error", model::TraceStatus::Fail, message));
        // The part is added before the original settles as done below, so the record stays open
        // until the error branch has ended.
        if (f.ack) record.ack = f.ack->add_part();
        std::uint32_t branch = 0;
        const auto fork = open_fork(error_port->targets.size());
        enqueue_edges(f.node_id, error_port->targets, std::move(record), f.forks, fork, branch, f.undo);
        if (f.ack) f.ack->settle(Verdict::Done);
        co_return;
    }

    Verdict verdict = f.verdict;
    if (!f.undo) {
        if (f.stage == "fail")
            ++failures;
        else
            ++retries;
        if (stats() != nullptr)
            report_pipeline_failure({f.stage, pipeline_->name(), f.node_id, f.kind, source, machine_id, message, id});
        // Only permanent failures are parked; a timeout or retry is left to redelivery. Without a
        // store or a kept input, the verdict stays as the step gave it.
        if (f.stage == "fail" && ctx.dead_letters != nullptr && f.letter) {
            store::NewDeadLetter letter;
            letter.replay_of = f.letter->replay_of;
            letter.source = source;
            letter.machine_id = machine_id;
            letter.error = message;
            letter.node_id = f.node_id;
            letter.pipeline = pipeline_->name();
            letter.value = f.letter->value.get();
            if (f.letter->origin) letter.origin = f.letter->origin->get();
            letter.frame_ts = f.letter->frame_ts;
            auto stored = co_await store_dead_letter(*ctx.dead_letters, std::move(letter));
            if (stored) {
                if (auto* s = stats()) s->dead_lettered.fetch_add(1, std::memory_order_relaxed);
            } else {
                // Not parked: the source must keep the record.
                verdict = Verdict::Retry;
                if (auto* s = stats()) s->dead_letters_refused.fetch_add(1, std::memory_order_relaxed);
                // Other write errors also count as refused and ask for a retry, but do not raise
                // the queue-full alert.
                if (stored.error().kind == store::DeadLetterWriteError::Kind::QueueFull) {
                    raise_dead_letter_refused(
                        stored.error(),
                        fmt::format("A failed record of node '{}' was not parked and will be redelivered", f.node_id));
                }
            }
        }
    } else {
        // A failed undo step counts as a permanent failure whatever its stage, and no letter is
        // written for it.
        ++failures;
        const auto text = fmt::format("compensation failed: {}", message);
        if (stats() != nullptr)
            report_pipeline_failure({"fail", pipeline_->name(), f.node_id, f.kind, source, machine_id, text, id});
        trace.push_back(executor_entry(f.node_id, "compensate", "out", model::TraceStatus::Fail,
                                       fmt::format("compensation step '{}' failed: {}", f.node_id, message)));
    }

    // Every enclosing fork is given up, not just the innermost: a stack of forks 1 and 3 marks
    // both.
    for (const auto& entry : f.forks) aborted_forks.insert(entry.fork_id);

    // A failed undo step starts no further undoing, and with nothing completed there is nothing to
    // undo, so the verdict can go out at once.
    if (f.undo || completed.empty()) {
        if (f.ack) f.ack->settle(verdict);
        co_return;
    }
    // The record's remaining ordinary work ends as done because the failed step's own
    // acknowledgement, deferred below, carries the real verdict. Undo work already queued stays.
    settle(Verdict::Done, true);
    // Emptied so that a further failure cannot undo the same steps again.
    auto steps = std::exchange(completed, {});
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (auto* s = stats()) s->compensations.fetch_add(1, std::memory_order_relaxed);
        trace.push_back(executor_entry(it->node_id, "compensate", "out", model::TraceStatus::Ok,
                                       fmt::format("undoing '{}' via '{}' because '{}' failed: {}", it->node_id,
                                                   it->compensate, f.node_id, message)));
    }
    // Walks oldest first, yet each push_front puts the later step ahead: with A and then B
    // completed, B is undone before A, as in the trace entries above.
    for (auto& step : steps) {
        if (step.frame.value->is_object()) {
            step.frame.value.edit()["_compensate"] = {
                {"step", step.node_id}, {"failed_node", f.node_id}, {"message", message}};
        }
        WorkItem item;
        item.frame = std::move(step.frame);
        item.frame.ack.reset();
        item.target = std::move(step.compensate);
        item.from = std::move(step.node_id);
        item.undo = true;
        queue.push_front(std::move(item));
    }
    // Held until complete(), so the source does not hear the verdict while undo steps are still
    // running.
    deferred.push_back({std::move(f.ack), verdict});
}

}  // namespace kelm::pipeline::executor
