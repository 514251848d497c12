#include "nodes/transform/transform_node.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "flow/records/trace_step.hpp"
#include "sandbox/js_pool_async.hpp"
#include "sandbox/js_record.hpp"

namespace kelm::pipeline::nodes::transform {

namespace {

spdlog::logger& transform_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::transform");
    return *logger;
}

bool is_reserved(const std::string& key) {
    return !key.empty() && key.front() == '_';
}

bool has_reserved_key(const nlohmann::json& value) {
    const auto* members = value.get_ptr<const nlohmann::json::object_t*>();
    return members != nullptr && std::ranges::any_of(*members, [](const auto& m) { return is_reserved(m.first); });
}

records::NodeOutcome pass_on(records::Frame frame) {
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

}  // namespace

Result<std::optional<records::SharedValue>> TransformNode::run_program(const dsl::DslProgram& program,
                                                                       const records::SharedValue& shared) const {
    const nlohmann::json& value = shared.get();
    const auto& record = shared.machine_record();
    if (!record)
        return fail(fmt::format("dsl transform needs a CanonicalMachineData frame: {}", record.error().message));
    auto kept = program.run(*record);
    if (!kept) return fail(std::move(kept.error()));
    if (!*kept) return std::optional<records::SharedValue>{};
    // How the record arrived stays with it: the reserved keys of the input
    // come back unless the written record has a member of that name. Without
    // any, the record goes on in its typed form, its JSON value made only
    // where a later step reads it.
    if (!has_reserved_key(value)) return std::optional<records::SharedValue>(records::SharedValue(std::move(**kept)));
    nlohmann::json written = core::record_to_json_value(std::move(**kept));
    if (written.is_object()) {
        for (const auto& [key, member] : value.items())
            if (is_reserved(key) && !written.contains(key)) written[key] = member;
    }
    return std::optional<records::SharedValue>(records::SharedValue(std::move(written)));
}

records::NodeOutcome TransformNode::script_failed(records::Frame frame, std::string error) const {
    if (on_error_ == TransformOnError::fail) {
        records::trace_node_step(frame, id_, "transform", "out", model::TraceStatus::Fail, error);
        return records::outcome::Fail{std::move(error), std::move(frame.trace)};
    }
    const bool passthrough = on_error_ == TransformOnError::passthrough;
    if (handle_) {
        handle_->record_node_error(error);
        handle_->report_failure(passthrough ? "passthrough" : "drop", id_, "transform", frame.source, frame.machine_id,
                                error);
    }
    if (passthrough) {
        transform_log().warn("transform '{}' failed ({}); passing the original frame through", id_, error);
        records::trace_node_step(frame, id_, "transform", "out", model::TraceStatus::Fail,
                                 fmt::format("{} (on_error=passthrough: original frame forwarded)", error));
        return pass_on(std::move(frame));
    }
    transform_log().warn("transform '{}' failed ({}); dropping the frame", id_, error);
    records::trace_node_step(frame, id_, "transform", "out", model::TraceStatus::Drop,
                             fmt::format("{} (on_error=drop)", error));
    return records::outcome::Drop{std::move(frame.trace)};
}

boost::asio::awaitable<Result<std::optional<records::SharedValue>>> TransformNode::run_script(
    const sandbox::JsWorkerPool& pool, const records::Frame& frame, const records::StepContext& step) const {
    const std::string timestamp = core::format_rfc3339(frame.ts);
    const sandbox::ScriptContext context{frame.machine_id, frame.source, timestamp};
    // A lane runs the script itself when the script's own limit ends before
    // an invocation's whole deadline: the executor can stop at that deadline
    // only a step that waits, which the worker's call does. The choice is
    // the node's, never a record's, so that one machine's records always
    // meet the same globals; a record already late may then run past its
    // deadline by the script's limit at most, and ends at its next step.
    const bool here = step.on_lane && sandbox::JsWorkerPool::runs_here() &&
                      pool.timeout() < std::chrono::milliseconds(step.limits.total_deadline_ms);
    sandbox::JsReply reply;
    const auto* typed = frame.value.pending_record();
    if (here && typed != nullptr && sandbox::record_builds_as_is(*typed)) {
        // A record still in its typed form is built as its JSON value would
        // be, and that value is never made.
        reply = pool.call_here(typed, context);
    } else {
        // The engine builds the script's record from the value itself; only a
        // value whose text decides what the script sees goes as text.
        sandbox::JsRecord record = frame.value.share();
        if (!sandbox::builds_as_is(frame.value.get())) {
            try {
                record = core::to_json_text(frame.value.get());
            } catch (const std::exception& e) {
                co_return fail(fmt::format("frame is not serialisable: {}", e.what()));
            }
        }
        if (here)
            reply = pool.call_here(sandbox::view_of(record), context);
        else
            reply = co_await sandbox::async_call(pool, frame.machine_id, std::move(record),
                                                 sandbox::context_text(context), boost::asio::use_awaitable);
    }
    if (auto* failure = std::get_if<sandbox::ScriptFailure>(&reply)) co_return fail(std::move(failure->message));
    if (std::holds_alternative<sandbox::NoRecord>(reply)) co_return std::optional<records::SharedValue>{};
    // The script's value replaces the record as it is: its shape is the
    // script's business.
    co_return std::optional<records::SharedValue>(records::SharedValue(std::move(std::get<nlohmann::json>(reply))));
}

boost::asio::awaitable<records::NodeOutcome> TransformNode::process(records::Frame frame,
                                                                    records::StepContext& ctx) const {
    Result<std::optional<records::SharedValue>> result;
    if (const auto* program = std::get_if<dsl::DslProgram>(&code_))
        result = run_program(*program, frame.value);
    else
        result = co_await run_script(*std::get<std::shared_ptr<sandbox::JsWorkerPool>>(code_), frame, ctx);
    if (!result) co_return script_failed(std::move(frame), std::move(result.error().message));
    if (!*result) {
        // The script ended the record itself (a false `when`, a `drop`, a
        // JavaScript null): not a failure, whatever `on_error` says.
        records::trace_node_step(frame, id_, "transform", "out", model::TraceStatus::Drop);
        co_return records::outcome::Drop{std::move(frame.trace)};
    }
    frame.value = std::move(**result);
    records::trace_node_step(frame, id_, "transform", "out", model::TraceStatus::Ok);
    co_return pass_on(std::move(frame));
}

}  // namespace kelm::pipeline::nodes::transform
