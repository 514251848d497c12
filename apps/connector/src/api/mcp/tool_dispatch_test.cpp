// The dispatcher: exact names only, the unknown-tool answer, the answer of a
// tool whose handler is not built yet, and the engine handle's refusal.
#include "api/mcp/tool_dispatch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/mcp/tool_catalogue.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// The context is a bare one with no shared state, so this helper suits names that are refused or
// handlers that read nothing from it. run() returns once the coroutine has finished, which is why
// `out` can be dereferenced right after it.
ToolOutcome dispatch(std::string_view name, ArgEntries arguments = {}) {
    boost::asio::io_context io;
    ToolContext context;
    std::optional<ToolOutcome> out;
    boost::asio::co_spawn(io, dispatch_tool_call(name, std::move(arguments), context),
                          [&](std::exception_ptr e, ToolOutcome o) {
                              // Rethrown here, a handler's exception leaves io.run() and fails the
                              // test that called.
                              if (e) std::rethrow_exception(e);
                              out = std::move(o);
                          });
    io.run();
    return *out;
}

TEST(ToolDispatch, ANameSelectsAToolOnlyWhenItIsThatNameExactly) {
    // The length is given so the trailing NUL is kept: ten letters plus one byte make 11, and the
    // one-argument constructor would stop at ten and yield the real name.
    const std::string embedded_nul("get_status\0", 11);
    for (const std::string_view name :
         {std::string_view("GET_STATUS"), std::string_view("get_status "), std::string_view("get_statu"),
          std::string_view("get_statuss"), std::string_view(""), std::string_view(embedded_nul),
          std::string_view("a_name_longer_than_every_tool_name")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_tool_handler(name), nullptr);
        const ToolOutcome out = dispatch(name, ArgEntries{{"id", json("x")}});
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, json({{"ok", false}, {"error", "unknown tool `" + std::string(name) + "`"}}));
    }
}

TEST(ToolDispatch, EveryCatalogueToolReachesItsHandler) {
    for (const ToolEntry& tool : build_tool_list()) {
        SCOPED_TRACE(tool.name);
        EXPECT_NE(find_tool_handler(tool.name), nullptr);
        // Only handlers that still point at the shared placeholder can be called with no arguments
        // and a bare context; the others need the state their own tests build.
        if (find_tool_handler(tool.name) != tool_not_available) continue;  // built: tested with its tool
        const ToolOutcome out = dispatch(tool.name);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value.at("error"), "tool `" + std::string(tool.name) + "` is not available yet");
    }
}

// Both ways of having no engine give the same refusal: a context without shared state, and a state
// whose engine was never set.
TEST(ToolDispatch, TheEngineHandleRefusesWhileNoEngineRuns) {
    for (const bool with_state : {false, true}) {
        ToolContext context;
        if (with_state)
            context.shared = std::make_shared<const ToolShared>(ToolShared{std::make_shared<ApiStateData>()});
        const auto engine = flow_engine_handle(context);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error(), json({{"ok", false}, {"error", "the flow engine is not running on this connector"}}));
    }
}

}  // namespace
}  // namespace kelm::api::mcp
