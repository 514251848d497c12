/*
 * Runs one SQL statement per record and stores its result under a key of that record. A step
 * checks that the record is an object, prefetches the references its parameters name and resolves
 * the parameters to JSON values; a dry run records them and stops there. Otherwise the values move
 * into a shared job that runs on a blocking-call pool while the coroutine awaits the answer.
 * Failures the step detects go through one helper, which traces them and picks retry or final
 * failure.
 */
#include "nodes/sql/sql_node_run.hpp"

#include <chrono>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/json_writer.hpp"
#include "flow/model/setting_refs.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"
#include "flow/vars/vars_store.hpp"
#include "nodes/sql/sql_exec.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUsedBy = "a sql node";

model::SecretLookup secret_lookup(const node_env::HttpEnv* env) {
    secrets::ProvidersRef providers = env && env->secrets ? env->secrets : secrets::current_secret_providers();
    if (!providers) return {};
    // The lambda holds its own copy of `providers`, so one resolve pass keeps using the same
    // providers even if the process-wide ones change meanwhile.
    return [providers](const secrets::SecretRef& ref) { return secrets::resolve(*providers, ref); };
}

model::VarsLookup vars_lookup(const node_env::HttpEnv* env) {
    // The environment's variables win outright: the process-wide store is not consulted as a
    // fallback for names they lack.
    if (env && env->vars) return env->vars;
    auto store = release::vars::current_vars();
    if (!store) return {};
    return [store](std::string_view name) { return store->get(name); };
}

// Where nodes built without an engine's environment run their statements.
std::shared_ptr<core::BlockingPool> unbound_calls() {
    // Built on first use and shared by the nodes that have no environment, so they draw on one set
    // of threads instead of one set per node.
    static const auto calls = std::make_shared<core::BlockingPool>(node_env::HttpEnv::kMaxCallThreads);
    return calls;
}

records::NodeOutcome pass_on(records::Frame frame) {
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

}  // namespace

// `calls_` reads the member `env_` because the parameter `env` has been moved from by then. This
// relies on `env_` being declared before `calls_` in the class.
SqlRunNode::SqlRunNode(SqlNode node, std::shared_ptr<const node_env::HttpEnv> env, std::shared_ptr<SqlNodePool> pool)
    : node_(std::move(node)),
      env_(std::move(env)),
      pool_(std::move(pool)),
      calls_(env_ ? env_->calls : unbound_calls()) {}

// The trace step is added before `frame.trace` is moved into the outcome, so the outcome's trace
// includes this failure. The message is passed to the trace first and moved only afterwards.
records::NodeOutcome SqlRunNode::failed(records::Frame frame, std::string message, bool retry) const {
    records::trace_node_step(frame, node_.id, "sql", "out", model::TraceStatus::Fail, message);
    if (retry) return records::outcome::Retry{std::move(message), std::move(frame.trace)};
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

Result<std::vector<nlohmann::json>> SqlRunNode::resolve_sql_params(const nlohmann::json& record) const {
    std::vector<nlohmann::json> values;
    values.reserve(node_.params.size());
    const model::SecretLookup secrets = secret_lookup(env_.get());
    const model::VarsLookup vars = vars_lookup(env_.get());
    const std::span<const std::string> allowlist =
        env_ ? std::span<const std::string>(env_->secret_allowlist) : std::span<const std::string>();
    for (const auto& param : node_.params) {
        if (const auto* path = std::get_if<SqlParam::Path>(&param.value)) {
            const nlohmann::json* found = values::value_at_path(record, path->path);
            if (!found && !path->optional)
                return fail(fmt::format(
                    "sql node '{}': ${{{}}} is not in the record (write ${{{}?}} to bind NULL when it is missing)",
                    node_.id, path->path, path->path));
            // A missing optional path still pushes a null, which keeps values[i] matched to
            // params[i]. For path `id` and record {"x":1}, the optional form binds null while the
            // required form has already failed above.
            values.push_back(found ? *found : nlohmann::json(nullptr));
            continue;
        }
        const std::string& text = std::get<SqlParam::Reference>(param.value).text;
        // The prefix picks the source: text starting with `secret:` goes through the allowlist and
        // secret providers, and other text is looked up as a variable.
        auto resolved = text.starts_with("secret:") ? model::expand_secret_refs(secrets, allowlist, text, kUsedBy)
                                                    : model::expand_var_refs(vars, text, kUsedBy);
        if (!resolved) return fail(fmt::format("sql node '{}': {}", node_.id, resolved.error().message));
        values.emplace_back(std::move(*resolved));
    }
    return values;
}

asio::awaitable<records::NodeOutcome> SqlRunNode::process(records::Frame frame, records::StepContext& ctx) const {
    // Storing the result later indexes the record by a string key, which throws on arrays and
    // scalars, so other shapes are rejected before the statement can run.
    if (!frame.value->is_object())
        co_return failed(
            std::move(frame),
            fmt::format("sql node '{}': the record must be a JSON object to store the result in", node_.id), false);

    if (env_) {
        std::vector<std::string> refs;
        for (const auto& p : node_.params)
            if (const auto* r = std::get_if<SqlParam::Reference>(&p.value)) refs.push_back("${" + r->text + "}");
        // Done here because resolve_sql_params is an ordinary function and cannot await; it has to
        // run after this.
        if (!refs.empty()) co_await node_env::prefetch_secrets(*env_, refs);
    }
    auto values = resolve_sql_params(frame.value.get());
    // The message is redacted before it reaches the trace and the outcome. Resolving the same
    // record again is not expected to help, so no retry is asked for.
    if (!values) co_return failed(std::move(frame), secrets::redact_secret_values(values.error().message), false);

    // This branch comes after parameter resolution and before the pool lookup, so a flow test
    // still fails on an unresolvable parameter but needs no configured database. Each parameter is
    // turned into JSON text and redacted before it is recorded.
    if (ctx.recorder) {
        nlohmann::json parameters = nlohmann::json::array();
        for (const auto& v : *values) parameters.push_back(secrets::redact_secret_values(core::to_json_text(v)));
        ctx.recorder->record_sink_effect(node_.id, "sql",
                                         {{"statement", node_.sql},
                                          {"parameters", std::move(parameters)},
                                          {"mode", node_.mode == SqlNodeMode::Execute ? "execute" : "query"},
                                          {"read_only", node_.read_only}});
        records::trace_node_step(frame, node_.id, "sql", "out", model::TraceStatus::Ok,
                                 "dry run: statement not executed (frame passed through unchanged)");
        co_return pass_on(std::move(frame));
    }

    // A pool given to the constructor takes precedence. Otherwise the slot is read anew for each
    // record, so a replaced pool is picked up by the next one.
    std::shared_ptr<SqlNodePool> pool = pool_ ? pool_ : sql_node_pool();
    if (!pool)
        co_return failed(
            std::move(frame),
            fmt::format("sql node '{}': Postgres is not configured (enable the `postgres:` section)", node_.id), false);

    // The deadline is absolute and starts after prefetching, so waiting for a free call thread
    // uses up the allowance but resolving secrets does not. With a 5 s timeout and a start at
    // t=100 s, the job's deadline is 105 s and the step waits until 105 s plus kJobOverrun.
    // `values` is moved from here and must not be read afterwards.
    auto job = std::make_shared<SqlJob>(SqlJob{.node_id = node_.id,
                                               .sql = node_.sql,
                                               .query = node_.mode == SqlNodeMode::Query,
                                               .first = node_.first,
                                               .read_only = node_.read_only,
                                               .max_rows = node_.max_rows,
                                               .values = std::move(*values),
                                               .deadline = std::chrono::steady_clock::now() + node_.timeout,
                                               .timeout = node_.timeout});
    // The job holds the pool handle, not the slot, so it may outlive a step
    // that gave up waiting for it.
    auto run_job = [job, handle = pool->pool()]() mutable { return run_sql_job(handle, *job); };
    // The job bounds itself; a COMMIT it sent near its deadline is waited for
    // with it, so that work the database did is never reported undone.
    auto answered = co_await core::call_blocking(*calls_, job->deadline + kJobOverrun, std::move(run_job));
    // No answer within the wait counts as transient, so a retry is requested. The coroutine's own
    // share of the job keeps it readable for the message.
    if (!answered) co_return failed(std::move(frame), sql_timeout_message(*job), true);

    SqlJobResult& result = *answered;
    // The job itself says whether its failure is worth retrying, through `transient`.
    if (auto* f = std::get_if<SqlFailure>(&result))
        co_return failed(std::move(frame), std::move(f->message), f->transient);
    nlohmann::json record = frame.value.get();
    // An existing member with this name is overwritten: with `into` set to "rows",
    // {"id":7,"rows":1} and an empty result array give {"id":7,"rows":[]}. The edit is made on a
    // copy, which then replaces the frame's value.
    record[node_.into] = std::move(std::get<nlohmann::json>(result));
    frame.value.set(std::move(record));
    records::trace_node_step(frame, node_.id, "sql", "out", model::TraceStatus::Ok);
    co_return pass_on(std::move(frame));
}

}  // namespace kelm::pipeline::nodes::sql
