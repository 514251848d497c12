/*
 * Lists the tools a caller may use and runs one named tool call from its checks to its capped
 * result. A call passes the catalogue, the read-only setting, the caller and the role in that
 * order, and the first failure answers. The handler then shares an audit note with this code,
 * which turns it into the row once the handler has ended. The row is awaited before the result is
 * returned, so a caller that has its answer can rely on the write having been attempted.
 */
#include "api/mcp/tool_call.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/mcp/tool_audit.hpp"
#include "api/mcp/tool_catalogue.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_output_cap.hpp"
#include "api/mcp/tool_policy.hpp"
#include "core/blocking_call.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"

namespace kelm::api::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The comparison is exact, so a name that differs in case alone is not found and counts as
// unknown.
std::optional<ToolEffect> catalogue_effect(std::string_view name) {
    for (const ToolEntry& tool : build_tool_list())
        if (tool.name == name) return tool.effect;
    return std::nullopt;
}

json refusal(std::string message) {
    return cap_tool_output(tool_error_json(std::move(message)), true);
}

std::string role_message(std::string_view name, iam::Role required, iam::Role caller) {
    return "`" + std::string(name) + "` requires the " + std::string(required.as_str()) + " role (you are " +
           std::string(caller.as_str()) + ")";
}

// `env` is borrowed from the awaiting call_tool frame, while the pool work holds its own reference
// to the audit log and owns the event.
asio::awaitable<void> write_row(const ToolCallEnv& env, iam::AuditEvent event) {
    if (!env.audit) co_return;
    if (!env.blocking) {
        env.audit->record(std::move(event));
        co_return;
    }
    co_await core::call_blocking(
        *env.blocking, [audit = env.audit, event = std::move(event)]() mutable { audit->record(std::move(event)); });
}

}  // namespace

std::string tool_list_response_text(const json& id, iam::Role role, bool read_only) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.value(id);
    w.key("jsonrpc");
    w.string("2.0");
    w.key("result");
    w.begin_object();
    w.key("tools");
    w.begin_array();
    for (const ToolEntry& tool : build_tool_list()) {
        if (read_only && !offered_when_read_only(tool.effect)) continue;
        // Roles are ordered, so a tool is left out when its minimum lies above the caller's role.
        // call_tool makes the same comparison, which keeps the list and the refusals in step.
        if (tool_policy(tool.name).min_role > role) continue;
        write_tool_entry(w, tool);
    }
    w.end_array();
    w.end_object();
    w.end_object();
    return out;
}

// Both parameters are taken by value because they must live in the coroutine frame across its
// waits.
asio::awaitable<json> call_tool(ToolCallRequest request, ToolCallEnv env) {
    const std::string name = std::move(request.name);

    const auto effect = catalogue_effect(name);
    if (!effect || (env.read_only && !offered_when_read_only(*effect))) {
        // Tells the two reasons apart. A read-only connector answers `deploy_flow` with the
        // read-only message, but a name that is not in the catalogue stays unknown under either
        // setting.
        if (!env.read_only || !catalogue_effect(name)) co_return refusal("unknown tool `" + name + "`");
        co_return refusal("`" + name + "` changes state and this connector is read-only (connector.mcp.read_only)");
    }

    if (!request.caller) co_return refusal("not authenticated");

    ToolCallFacts facts{name, std::move(*request.caller), std::move(request.request_id), std::move(request.ip)};

    const ToolPolicy policy = tool_policy(name);
    auto note = std::make_shared<AuditCtx>();

    // The denied row is written before the refusal is returned, and the handler has not been
    // started.
    if (facts.caller.role < policy.min_role) {
        co_await write_row(env, tool_denied_event(facts, policy.action, policy.min_role));
        json value = tool_error_json(role_message(name, policy.min_role, facts.caller.role));
        value["required_role"] = std::string(policy.min_role.as_str());
        co_return cap_tool_output(std::move(value), true);
    }

    // `note` is shared: the handler fills it through the context and the row is built from it
    // below, even when the handler threw.
    ToolContext context{std::move(request.session_key), facts.caller, env.shared, note};
    ArgEntries arguments = request.arguments ? std::move(*request.arguments) : ArgEntries{};
    const auto started = std::chrono::steady_clock::now();
    std::optional<ToolOutcome> outcome;
    // Kept for later because co_await is not allowed inside a catch block, and the cancelled path
    // has to wait for its row.
    std::exception_ptr thrown;
    try {
        if (env.dispatch)
            outcome = co_await env.dispatch(name, std::move(arguments), context);
        else
            outcome = co_await dispatch_tool_call(name, std::move(arguments), context);
    } catch (...) {
        thrown = std::current_exception();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (thrown) {
        // A change the handler made before its client went away is audited
        // as its HTTP route would audit it.
        const auto state = co_await asio::this_coro::cancellation_state;
        // An exception without a cancellation, or from a tool without an action, goes up with no
        // row.
        if (state.cancelled() != asio::cancellation_type::none && policy.action) {
            // Without the reset, the wait inside write_row would throw the same cancellation and
            // the row would be lost.
            co_await asio::this_coro::reset_cancellation_state();
            co_await write_row(env, tool_completed_event(facts, *policy.action, *note, true, nullptr, kClientWentAway));
        }
        std::rethrow_exception(thrown);
    }

    // Reached only when the handler returned. The line names the tool and the caller but leaves
    // the arguments out.
    core::module_logger("kelm_loom::api::mcp")
        ->info("mcp tool call tool={} actor={} ok={} ms={}", name, facts.caller.name, !outcome->is_error,
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    if (policy.action) {
        // A handler whose last wait ignored the client going away has done
        // its change all the same: the row must not be lost to the
        // cancellation that its next wait would throw.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_await asio::this_coro::reset_cancellation_state();
        // The row reads the outcome's value through a pointer, so it has to be built before that
        // value is moved into the result below.
        co_await write_row(env, tool_completed_event(facts, *policy.action, *note, outcome->is_error, &outcome->value));
    }

    co_return cap_tool_output(std::move(outcome->value), outcome->is_error);
}

}  // namespace kelm::api::mcp
