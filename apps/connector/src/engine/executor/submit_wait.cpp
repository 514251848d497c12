/*
 * Submits one frame with an acknowledgement attached and turns the verdict that settles it into a
 * status and a result word. The acknowledgement travels inside the frame while its receiver stays
 * with the waiting caller. A refused submission returns before any wait begins, and a wait that
 * ends without a verdict answers 202 with the invocation id.
 */
#include "engine/executor/submit_wait.hpp"

#include <algorithm>
#include <utility>

namespace kelm::pipeline::executor {

IngestOutcome outcome_of_verdict(core::AckVerdict verdict, std::uint64_t invocation_id, bool capture_output) {
    IngestOutcome out;
    out.invocation_id = invocation_id;
    switch (verdict.outcome) {
        case core::AckOutcome::Done:
            out.status = 200;
            out.result = "done";
            break;
        case core::AckOutcome::Failed:
            out.status = 422;
            out.result = "failed";
            out.error = std::move(verdict.error);
            break;
        case core::AckOutcome::Retry:
            out.status = 503;
            out.result = "retry";
            out.error = std::move(verdict.error);
            break;
    }
    // Applies to every outcome: a retry with capture on gives 503 with both the error and the
    // output.
    if (capture_output) out.output = std::move(verdict.output);
    return out;
}

boost::asio::awaitable<std::expected<IngestOutcome, ExecutorError>> submit_and_await_ack(
    std::shared_ptr<PipelineExecutor> executor, records::Frame frame, std::chrono::milliseconds wait,
    bool capture_output, OnCallerGone on_caller_gone, OnPending on_pending) {
    auto [ack, receiver] = core::Ack::create();
    if (capture_output) ack.set_capture(true);
    // Built while `ack` still holds its value; the next line moves it into the frame.
    AckWait verdict_wait(ack, std::move(receiver));
    frame.ack = std::move(ack);

    auto submitted = co_await executor->submit(std::move(frame));
    if (!submitted) co_return std::unexpected(submitted.error());
    // Reached only after an accepted submission, so a refused one never hands out the call.
    if (on_caller_gone) on_caller_gone(verdict_wait.abandoner());

    // A negative wait becomes 0 and 300000 ms becomes 120000.
    const auto bound = std::clamp(wait, std::chrono::milliseconds(0), kMaxVerdictWait);
    auto verdict = co_await verdict_wait.wait(bound);
    if (!verdict) {
        // Only a caller who is answered "pending" is handed the watch; one who
        // went away was told nothing and sends again.
        if (on_pending && !verdict_wait.caller_left()) {
            verdict_wait.release_caller();
            on_pending(std::move(verdict_wait));
        }
        co_return IngestOutcome{.status = 202, .result = "pending", .invocation_id = *submitted};
    }
    co_return outcome_of_verdict(std::move(*verdict), *submitted, capture_output);
}

}  // namespace kelm::pipeline::executor
