/*
 * Runs a script once on a new thread and stops waiting for it after a bounded time. The thread and
 * its caller share one answer block, which lives until the later of the two lets go, so a run that
 * was given up on still has somewhere to write. What the script or its loading reports as an error
 * comes back as a ScriptFailure.
 */
#include "sandbox/js_oneshot.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "sandbox/js_thread.hpp"

namespace kelm::sandbox {

namespace {

struct OneShotAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<JsReply> reply;
    // Set even when the run threw and left no reply, so the caller wakes at once instead of
    // waiting out its time.
    bool ended = false;
};

}  // namespace

JsReply run_once(const OneShotRequest& request) {
    auto sandbox = JsSandbox::load_script(request.script, request.limits);
    if (!sandbox) return ScriptFailure{sandbox.error().message};
    if (!request.record) return NoRecord{};
    std::string record_json, ctx_json;
    try {
        record_json = core::to_json_text(*request.record);
        ctx_json = core::to_json_text(request.ctx);
    } catch (const std::exception& e) {
        return ScriptFailure{e.what()};
    }
    auto outcome = (*sandbox)->call_transform(record_json, ctx_json);
    if (auto* error = std::get_if<TransformError>(&outcome)) return ScriptFailure{std::move(error->message)};
    if (std::holds_alternative<NoRecord>(outcome)) return NoRecord{};
    return std::move(std::get<nlohmann::json>(outcome));
}

JsReply js_oneshot(OneShotRequest request, const std::string& thread_name) {
    const auto limit = request.limits.timeout;
    // A limit of 100 ms with a record gives 1 s + 100 ms + 2 s = 3100 ms, and 3000 ms without one.
    // Worked out here because the request is moved into the thread below.
    const auto wait = std::max<std::chrono::nanoseconds>(limit, std::chrono::seconds(1)) +
                      (request.record ? limit : std::chrono::nanoseconds(0)) + std::chrono::seconds(2);
    auto answer = std::make_shared<OneShotAnswer>();
    auto started = start_named_thread(thread_name, sandbox_thread_stack_bytes, [answer, request = std::move(request)] {
        // An exception escaping the run ends the thread without an answer.
        std::optional<JsReply> reply;
        try {
            reply = run_once(request);
        } catch (...) {
        }
        std::lock_guard lock(answer->mutex);
        answer->reply = std::move(reply);
        answer->ended = true;
        answer->ready.notify_all();
    });
    if (!started) return ScriptFailure{fmt::format("could not start sandbox thread: {}", started.error().message)};
    std::unique_lock lock(answer->mutex);
    // A thread that ended without an answer is, to the caller, one that never
    // answered.
    if (!answer->ready.wait_for(lock, wait, [&] { return answer->ended; }) || !answer->reply)
        return ScriptFailure{fmt::format("script did not finish within {}ms and was abandoned", whole_millis(wait))};
    return std::move(*answer->reply);
}

}  // namespace kelm::sandbox
