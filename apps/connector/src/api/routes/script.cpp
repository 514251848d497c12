/*
 * Checks transform programs, passes generation requests to a model and reports whether that model
 * is set up. Each POST handler first reads its JSON body through the field tables declared here or
 * in the header, and answers with the reader's own response if that fails. What the handlers need
 * from the shared state is copied out first, so neither a script nor the model runs under the
 * state's lock. DSL checks are answered on the calling thread; JavaScript checks and generations
 * are answered later through a copied `answer` callback. Both POST routes report failures past the
 * body reader with status 200, so a client has to look at `valid` or `ok`.
 */
#include "api/routes/script.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "ai/transform_generator.hpp"
#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "config/app_config.hpp"
#include "core/machine_record_fields.hpp"
#include "core/text.hpp"
#include "engine/executor/executor.hpp"
#include "nodes/transform/transform_program_check.hpp"
#include "sandbox/js_thread.hpp"
#include "sandbox/script_check_places.hpp"

namespace kelm::api::routes {
namespace {

// The script the user already has. `script` must be there once `current` is given; a missing
// backend is taken as "js" when the request to the model is built.
struct CurrentBody {
    std::optional<std::string> backend;
    std::string script;
};

// No field is required by the reader, so `{}` is read without error and the missing instruction is
// answered later with stage "request". `history` is a plain list and not an optional: leaving it
// out gives an empty list, but an explicit null is refused.
struct GenerateBody {
    std::optional<std::string> instruction;
    std::optional<std::string> description;
    std::optional<CurrentBody> current;
    std::vector<ai::ChatTurn> history;
    std::optional<core::CanonicalMachineData> sample_record;
    std::optional<std::string> match;
    std::optional<std::string> target;
};

}  // namespace
}  // namespace kelm::api::routes

namespace kelm::api::routes {
namespace {

// The record's own reader of nested JSON text; a null never reaches it (the
// member is optional).
Result<core::CanonicalMachineData> read_sample_record(core::ValueSource& src) {
    auto record = core::CanonicalMachineData::deserialize_json_str(src);
    if (!record) return std::unexpected(std::move(record.error()));
    // The reader hands back an optional record inside its result; an empty one becomes a default
    // record so that the return type holds.
    return record->value_or(core::CanonicalMachineData{});
}

}  // namespace
}  // namespace kelm::api::routes

namespace kelm::core {

// These specialisations have to come before the first `read_json_body` that uses them, and they
// belong to `kelm::core`. That is why the routes' namespace is closed here and opened again below.
template <>
struct RecordInfo<api::routes::CurrentBody> {
    using R = api::routes::CurrentBody;
    static constexpr std::string_view name = "CurrentScript";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("backend", &R::backend), field("script", &R::script).required()};
};

// A turn without a role or without content makes the whole request body fail, not just that turn.
template <>
struct RecordInfo<ai::ChatTurn> {
    using R = ai::ChatTurn;
    static constexpr std::string_view name = "ChatTurn";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("role", &R::role).required(), field("content", &R::content).required()};
};

template <>
struct RecordInfo<api::routes::GenerateBody> {
    using R = api::routes::GenerateBody;
    static constexpr std::string_view name = "GenerateBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{
        field("instruction", &R::instruction),
        field("description", &R::description),
        field("current", &R::current),
        field("history", &R::history),
        field("sample_record", &R::sample_record).reader(api::routes::read_sample_record),
        field("match", &R::match),
        field("target", &R::target),
    };
};

}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using pipeline::nodes::transform::check_transform_program;
using pipeline::nodes::transform::ScriptLimits;
using pipeline::nodes::transform::TransformBackend;

http::Response json_200(nlohmann::json body) {
    return to_response(ApiReply{200, std::move(body)});
}

// `error` is present only when `valid` is false.
nlohmann::json check_answer(const Result<void>& checked) {
    if (checked) return nlohmann::json{{"valid", true}};
    return nlohmann::json{{"valid", false}, {"error", checked.error().message}};
}

// The running engine's script limits (each at least 1), else the defaults.
ScriptLimits engine_script_limits(const ApiState& state) {
    // The error is dropped on purpose: a check also has to work with no engine running.
    auto executor = require_executor(state);
    if (!executor) return ScriptLimits{};
    // The timeout is clamped while still unsigned, before it becomes a signed duration. A setting
    // of 0 gives 1 ms, and a huge one gives the longest script timeout instead of overflowing.
    const auto& settings = (*executor)->settings();
    return ScriptLimits{std::max<std::uint64_t>(settings.memory_limit_mb, 1),
                        std::chrono::milliseconds(std::clamp<std::uint64_t>(
                            settings.node_timeout_ms, 1,
                            static_cast<std::uint64_t>(sandbox::kLongestScriptTimeout.count())))};
}

void check_script(RouteCall& call, const ReplyFn& answer) {
    auto body = read_json_body<ScriptBody>(call.request);
    if (!body) return answer(std::move(body.error()));
    // `answer` is copied into the callback because a JavaScript check calls it from another
    // thread, possibly after this function has returned. `call` is only a reference and must not
    // be captured.
    ScriptApi::check(call.state, std::move(*body),
                     [answer](nlohmann::json value) { answer(json_200(std::move(value))); });
}

nlohmann::json generation_failure(std::string stage, std::string message) {
    return nlohmann::json{{"ok", false}, {"stage", std::move(stage)}, {"error", std::move(message)}};
}

// The order of the checks decides which failure is seen: an unreadable body first, then missing AI
// settings, then a missing instruction. The sample is looked up last, once the request is known to
// go to the model.
void generate_script(RouteCall& call, const ReplyFn& answer) {
    auto body = read_json_body<GenerateBody>(call.request);
    if (!body) return answer(std::move(body.error()));

    // Both are owned here, so they stay valid after the lock is released even if the state is
    // given another configuration or engine meanwhile.
    std::optional<ai::AiConfig> settings;
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    if (call.state) {
        // Held only while the settings are copied, never across the model.
        std::shared_lock lock(call.state->lock);
        if (call.state->config) settings = ai_settings(*call.state->config);
        if (call.state->engine) executor = call.state->engine->executor();
    }
    // An empty key counts as no key. These are the same conditions under which `ai_status` reports
    // `configured` as false, and the two have to stay in step.
    if (!settings || !settings->enabled || !settings->api_key || settings->api_key->empty())
        return answer(json_200(generation_failure(
            "config", "AI codegen not configured (add an enabled `ai:` block with an api_key to config)")));

    // An empty `instruction` does not fall back to `description`.
    const std::optional<std::string>& chosen = body->instruction ? body->instruction : body->description;
    // The text is trimmed after the choice is made. An instruction of " \n" with the description
    // "x" becomes empty and is refused, while a missing or null instruction uses "x".
    const std::string instruction = chosen ? std::string(core::trim_unicode(*chosen)) : std::string();
    if (instruction.empty()) return answer(json_200(generation_failure("request", "`instruction` is required")));

    ai::GenerationRequest request;
    request.instruction = instruction;
    request.target = body->target.value_or("auto");
    request.history = std::move(body->history);
    // Set only when the sample comes from the engine's latest records, so the client can tell
    // which record was used. A sample sent by the client leaves it empty and is preferred over
    // `match`.
    std::optional<std::string> sample_key;
    if (body->sample_record) {
        request.sample = std::move(body->sample_record);
    } else if (body->match && executor) {
        // A pattern that finds nothing, or a record of another shape, only
        // means no sample.
        if (auto newest = executor->last_records().newest_matching(*body->match)) {
            if (auto record = core::CanonicalMachineData::deserialize_value(*newest->record)) {
                request.sample = std::move(*record);
                sample_key = newest->key;
            }
        }
    }
    // A blank script is dropped, so the model is not asked to edit empty text.
    if (body->current && !core::is_blank(body->current->script))
        request.current = ai::CurrentScript{body->current->backend.value_or("js"), std::move(body->current->script)};
    // Has to be read before `request` is moved into the runner below.
    const bool sample_used = request.sample.has_value();

    // The callback holds copies only, since the locals and `call` may be gone by the time the
    // model has answered.
    ai::GenerationRunner::shared().start(
        std::move(*settings), std::move(request), [answer, sample_used, sample_key](ai::GenerationResult result) {
            if (!result) {
                auto reply = generation_failure(result.error().stage, result.error().message);
                // Present when the model did produce a program but it was turned down. It goes
                // along with the error so the client can still show it.
                if (const auto& rejected = result.error().rejected) {
                    reply["backend"] = rejected->backend;
                    reply["source"] = rejected->source;
                    reply["explanation"] = rejected->explanation;
                }
                return answer(json_200(std::move(reply)));
            }
            answer(json_200({{"ok", true},
                             {"backend", result->backend},
                             {"source", result->source},
                             {"explanation", result->explanation},
                             {"sample_used", sample_used},
                             {"sample_key", sample_key ? nlohmann::json(*sample_key) : nlohmann::json(nullptr)}}));
        });
}

}  // namespace

void ScriptApi::check(const ApiState& state, ScriptBody body, std::function<void(nlohmann::json)> answer) {
    // Read on the calling thread, so the sandbox thread needs no access to the state.
    const ScriptLimits limits = engine_script_limits(state);
    const bool dsl = body.backend && core::ascii_lower(core::trim_unicode(*body.backend)) == "dsl";
    if (dsl) return answer(check_answer(check_transform_program(TransformBackend::dsl, body.script, limits)));

    // The place is taken before the thread is created, so checks over the limit are answered at
    // once instead of piling up as threads. It then travels with the check into the thread.
    auto place = sandbox::take_script_check_place();
    if (!place) return answer({{"valid", false}, {"error", "too many script checks are running; try again shortly"}});
    // `answer` is copied into the thread's function and not moved, because the failure branch
    // below still needs it.
    auto started = sandbox::start_named_thread(
        "kelm-js-check", 256 * 1024, [script = std::move(body.script), limits, place, answer]() mutable {
            auto checked = check_transform_program(TransformBackend::js, script, limits, std::move(place));
            answer(check_answer(checked));
        });
    // When the thread did not start, its function never runs, so without this reply the request
    // would stay unanswered.
    if (!started) answer({{"valid", false}, {"error", "could not start sandbox thread: " + started.error().message}});
}

std::optional<ai::AiConfig> ai_settings(const config::AppConfig& config) {
    return config.ai;
}

// Without an `ai` section the reply holds only `configured` and both missing names. With one, the
// model is always given, and the URL parts only if the URL can be read.
nlohmann::json ai_status(const std::optional<ai::AiConfig>& settings) {
    nlohmann::json missing = nlohmann::json::array();
    if (!settings || !settings->enabled) missing.push_back("ai.enabled");
    if (!settings || !settings->api_key || settings->api_key->empty()) missing.push_back("ai.api_key");
    // `configured` is worked out before `missing` is moved into the reply.
    nlohmann::json reply{{"configured", missing.empty()}};
    if (!missing.empty()) reply["missing"] = std::move(missing);
    if (!settings) return reply;
    reply["model"] = settings->model;
    // A URL that does not parse or has no host only leaves out `base_url` and `provider_host`. It
    // does not change `configured`, which looks at the switch and the key alone.
    auto url = boost::urls::parse_uri(settings->base_url);
    if (!url || !url->has_authority() || url->encoded_host().empty()) return reply;
    // Only scheme, host, port and path: user information, query and
    // fragment may carry credentials.
    const std::string host(url->encoded_host());
    std::string base = std::string(url->scheme()) + "://" + host;
    if (url->has_port()) base += ":" + std::string(url->port());
    std::string path(url->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    reply["base_url"] = base + path;
    reply["provider_host"] = host;
    return reply;
}

void mount_script_routes(RouteMount& mount) {
    mount.on("POST", "/api/script/validate", check_script);
    mount.on("POST", "/api/script/generate", generate_script);
    // Returns its response directly because nothing here has to be waited for. The settings are
    // copied under the lock, and the reply is built after it is released.
    mount.on("GET", "/api/script/ai-status", [](RouteCall& call) {
        std::optional<ai::AiConfig> settings;
        if (call.state) {
            std::shared_lock lock(call.state->lock);
            if (call.state->config) settings = ai_settings(*call.state->config);
        }
        return json_200(ai_status(settings));
    });
}

}  // namespace kelm::api::routes
