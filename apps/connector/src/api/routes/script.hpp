// The script routes of the flow editor: the check of a transform program,
// the AI generation of one and whether the generator is set up. JavaScript
// and the model run on threads of their own; the handlers answer when those
// report, so no request thread waits on a script or a model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "ai/ai_settings.hpp"
#include "api/api_state.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record.hpp"

namespace kelm::config {
struct AppConfig;
}

namespace kelm::api::routes {

struct ScriptBody {
    std::optional<std::string> backend;
    std::string script;
};

struct ScriptApi {
    // {valid: true} or {valid: false, error}: "dsl" (trimmed, any case) is
    // checked here at once, anything else as JavaScript on a sandbox thread
    // of its own, `answer` then called from that thread.
    static void check(const ApiState& state, ScriptBody body, std::function<void(nlohmann::json)> answer);
};

// The same check awaited: the answer is handed back on the waiter's executor.
template <class Token>
auto async_check_script(const ApiState& state, ScriptBody body, Token&& token) {
    return boost::asio::async_initiate<Token, void(nlohmann::json)>(
        [](auto handler, ApiState state, ScriptBody body) {
            auto executor = boost::asio::get_associated_executor(handler);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            ScriptApi::check(state, std::move(body), [held, executor](nlohmann::json answer) {
                boost::asio::post(executor,
                                  [held, answer = std::move(answer)]() mutable { (*held)(std::move(answer)); });
            });
        },
        token, state, std::move(body));
}

// A copy of the configuration's `ai` section, or none.
std::optional<ai::AiConfig> ai_settings(const config::AppConfig& config);

// The reply of GET /api/script/ai-status for an `ai` section or none.
nlohmann::json ai_status(const std::optional<ai::AiConfig>& settings);

void mount_script_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::ScriptBody> {
    using R = api::routes::ScriptBody;
    static constexpr std::string_view name = "ScriptBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("backend", &R::backend), field("script", &R::script).required()};
};

}  // namespace kelm::core
