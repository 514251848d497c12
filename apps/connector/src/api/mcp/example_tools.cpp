// The mock service and example tools. The call log is in memory and the
// example texts are compiled in, so those answer in the call's own task;
// the call log is masked where it is recorded.
#include <fmt/format.h>

#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/examples.hpp"
#include "api/routes/mock.hpp"
#include "examples/example_catalogue.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using nlohmann::json;

// As the route does, off the call's task: the protected-environment check
// reads the release management's state.
asio::awaitable<ToolOutcome> tool_list_mocks(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<NoArgs>(
        name, std::move(arguments), context, [](NoArgs, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            co_return co_await run_blocking(
                ctx, [state = tool_state(ctx)] { return ToolOutcome::success(routes::MocksApi::list(state)); });
        });
}

asio::awaitable<ToolOutcome> tool_mock_calls(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<MockCallsArgs>(name, std::move(arguments), context,
                                      [](MockCallsArgs a, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                          routes::MockCallsQuery query{.limit = std::nullopt, .service = a.service};
                                          if (a.limit) query.limit = a.limit->value;
                                          co_return ToolOutcome::success(routes::MocksApi::calls(query));
                                      });
}

// The audience word is compared without regard to ASCII case, as the
// examples' own listing does; `both` is a word of its own.
asio::awaitable<ToolOutcome> tool_list_examples(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ListExamplesArgs>(name, std::move(arguments), context,
                                         [](ListExamplesArgs a, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                             std::optional<std::string_view> audience;
                                             if (a.audience) audience = *a.audience;
                                             json list = json::array();
                                             for (json& entry : examples::list_examples_json(audience))
                                                 list.push_back(std::move(entry));
                                             co_return ToolOutcome::success(json{{"examples", std::move(list)}});
                                         });
}

// Rendering is the render route's operation; the template is shown as the
// catalogue holds it, placeholders kept.
asio::awaitable<ToolOutcome> tool_get_example(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<GetExampleArgs>(
        name, std::move(arguments), context, [](GetExampleArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            if (a.render.value_or(false)) {
                routes::RenderBody body{
                    .values = a.values.value_or(std::map<std::string, json>{}), .mock = a.mock, .prefix = a.prefix};
                co_return api_reply_to_tool_result(routes::ExamplesApi::render(tool_state(ctx), a.id, body));
            }
            auto example = examples::find_example(a.id);
            if (!example) co_return ToolOutcome::error(tool_error_json(fmt::format("no example '{}'", a.id)));
            co_return ToolOutcome::success(examples::example_catalogue(*example));
        });
}

}  // namespace kelm::api::mcp
