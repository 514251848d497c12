/*
 * Answers the example gallery: it lists examples, returns one by id, and renders one into a flow
 * with the caller's values filled in. The route handlers stay thin, taking the id and body from
 * the request and passing them to static functions that return a plain reply. Those functions look
 * an example up among the built-in texts and the installed packages. The release management of the
 * engine decides whether mock services may be used, which affects both the listing and a render.
 */
#include "api/routes/examples.hpp"

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_writer.hpp"
#include "engine/executor/release_manager.hpp"
#include "examples/example_render.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

constexpr std::string_view kProtectedMock =
    "mock services are disabled in a protected environment: render with mock=false and fill in the real systems";

// Used by both get and render, so that an unknown id gets the same 404 from either, with the id
// repeated as it was given.
ApiReply no_example(std::string_view id) { return example_error(404, fmt::format("no example '{}'", id)); }

// Strings as given, numbers as the writer prints them, booleans as words;
// the first other value in key order refuses the request.
std::expected<examples::Answers, ApiReply> answers_of(const std::map<std::string, json>& values) {
    examples::Answers out;
    for (const auto& [key, value] : values) {
        // 502 becomes "502", 2.5 becomes "2.5" and true becomes "true". Null, arrays and objects
        // reach the last branch and refuse the whole request, whether or not the example has such
        // an input.
        if (value.is_string())
            out[key] = value.get<std::string>();
        else if (value.is_number())
            out[key] = core::to_json_text(value);
        else if (value.is_boolean())
            out[key] = value.get<bool>() ? "true" : "false";
        else
            return std::unexpected(example_error(422, fmt::format("value of {} must be a string or a number", key)));
    }
    return out;
}

}  // namespace

ApiReply example_error(int status, std::string message) { return api_error(status, std::move(message)); }

bool is_protected_environment(const ApiState& state) {
    // A failed lookup is not passed on: its error is dropped and the answer is false. The && keeps
    // the manager from being dereferenced in that case.
    auto release = require_release(state);
    return release && (*release)->protected_environment().has_value();
}

ApiReply ExamplesApi::list(const ApiState& state, std::span<const examples::BuiltinText> builtins) {
    json entries = json::array();
    // One render's growth for the whole listing: every package example may
    // take it all, and a listing of two hundred would be gigabytes.
    std::size_t growth_left = examples::kMaxRenderedGrowth;
    // Built-ins come first and draw on the shared budget before the packages do.
    for (const auto& example : examples::load_examples_from(builtins))
        entries.push_back(examples::example_catalogue(example, growth_left));
    for (const auto& [package, example] : examples::list_examples()) {
        json entry = examples::example_catalogue(example, growth_left);
        entry["package"] = package;
        entries.push_back(std::move(entry));
    }
    return ApiReply{200, json{{"examples", std::move(entries)}, {"mock_available", !is_protected_environment(state)}}};
}

ApiReply ExamplesApi::get(std::string_view id, std::span<const examples::BuiltinText> builtins) {
    auto example = examples::find_example(id, builtins);
    if (!example) return no_example(id);
    // No budget is passed, so one example is filled in whole even where the listing had to stop
    // short.
    return ApiReply{200, examples::example_catalogue(*example)};
}

ApiReply ExamplesApi::render(const ApiState& state, std::string_view id, const RenderBody& body,
                             std::span<const examples::BuiltinText> builtins) {
    auto example = examples::find_example(id, builtins);
    if (!example) return no_example(id);
    const bool protected_env = is_protected_environment(state);
    // An absent `mock` means on, except in a protected environment, where it means off. A render
    // without options therefore works in both.
    const bool mock = body.mock.value_or(!protected_env);
    const bool has_mock = example->mock.has_value();
    // An example without a mock part passes even with mock=true, as there is nothing to mock. This
    // check runs before the values are read, so its message wins over a bad value.
    if (protected_env && mock && has_mock) return example_error(422, std::string(kProtectedMock));
    auto answers = answers_of(body.values);
    if (!answers) return std::move(answers.error());
    // Only an absent prefix falls back to the id. An empty one is kept, and the renderer refuses
    // it.
    const std::string prefix = body.prefix.value_or(example->id);
    auto rendered = examples::render_example(*example, *answers, mock, prefix);
    if (!rendered) return example_error(422, rendered.error().message);
    // Reports whether mocks were really used: true when they were asked for and the example has a
    // mock part.
    return ApiReply{200, json{{"ok", true},
                              {"mock", mock && has_mock},
                              {"rendered", examples::rendered_example_to_json(*rendered)}}};
}

void mount_examples_routes(RouteMount& mount) {
    // Reading the built-in texts and the package index and rendering are
    // bounded work in memory.
    mount.on("GET", "/api/examples", [](RouteCall& call) { return to_response(ExamplesApi::list(call.state)); });
    mount.on("GET", "/api/examples/{id}",
             [](RouteCall& call) { return to_response(ExamplesApi::get(path_value(call, "id"))); });
    mount.on("POST", "/api/examples/{id}/render", [](RouteCall& call) {
        auto body = read_json_body<RenderBody>(call.request);
        if (!body) return std::move(body.error());
        return to_response(ExamplesApi::render(call.state, path_value(call, "id"), *body));
    });
}

}  // namespace kelm::api::routes
