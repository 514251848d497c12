// Resources and the prompt as the endpoint answers them: the list, page
// texts, the refusals with their exact texts and codes, and the checklist
// byte for byte. The flow resource over a running engine is proved through
// the service by the SDK client (tests/mcp/resources.test.mjs).
#include "api/mcp/mcp_resources.hpp"

#include <gtest/gtest.h>

#include "api/mcp/docs/doc_page.hpp"
#include "core/hash.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

RpcAnswer context_answer(std::string method, json params, const ApiState& state = std::make_shared<ApiStateData>()) {
    RpcMessage m;
    m.id = 1;
    m.method = std::move(method);
    m.params = std::move(params);
    auto answer = answer_context_request(m, state);
    EXPECT_TRUE(answer) << m.method;
    return answer ? *answer : RpcAnswer::error(0, "none");
}

// The whole refusal text for a URI that names nothing; "<page>" is literal text in it, not a place
// to fill in.
std::string unknown_resource(std::string_view uri) {
    return "unknown resource '" + std::string(uri) + "' (try kelmloom://flow or kelmloom://docs/<page>)";
}

// The position is part of what is checked: the flow at index 0, then the pages in the order
// doc_pages() gives them, so N pages make a list of N + 1.
TEST(McpResources, ListHasTheFlowThenEveryPage) {
    const RpcAnswer answer = context_answer("resources/list", nullptr);
    ASSERT_TRUE(answer.result);
    const json& list = (*answer.result)["resources"];
    ASSERT_EQ(list.size(), 1 + docs::doc_pages().size());
    EXPECT_EQ(list[0], (json{{"uri", "kelmloom://flow"},
                             {"name", "flow"},
                             {"description", "The deployed flow document (nodes, edges, flow tabs) as JSON."},
                             {"mimeType", "application/json"}}));
    // Starts at 1 because the flow holds index 0; the increment inside the expectation keeps it in
    // step with the pages.
    std::size_t i = 1;
    for (const auto& [name, text] : docs::doc_pages()) {
        const docs::DocPage page = docs::parse_doc_page(name, text);
        EXPECT_EQ(list[i++], (json{{"uri", "kelmloom://docs/" + std::string(name)},
                                   {"name", page.title},
                                   {"description", page.description},
                                   {"mimeType", "text/markdown"}}));
    }
    // An empty optional means the method is not answered here, which lets the server hand the
    // message on to the protocol answers. It is no refusal, so context_answer, which demands an
    // answer, cannot be used.
    EXPECT_EQ(answer_context_request(RpcMessage{RpcMessage::Kind::Request, 1, "resources/subscribe", {}, {}},
                                     std::make_shared<ApiStateData>()),
              std::nullopt);
}

// Parsing takes the title out of the page, and reading puts it back as a heading: title "T" and
// body "B" come out as "# T", a blank line, then "B".
TEST(McpResources, ReadingAPage) {
    const auto [name, text] = docs::doc_pages().front();
    const std::string uri = "kelmloom://docs/" + std::string(name);
    const RpcAnswer answer = context_answer("resources/read", {{"uri", uri}});
    ASSERT_TRUE(answer.result) << answer.message;
    const docs::DocPage page = docs::parse_doc_page(name, text);
    EXPECT_EQ(*answer.result,
              (json{{"contents", json::array({json{{"uri", uri},
                                                   {"mimeType", "text/markdown"},
                                                   {"text", "# " + page.title + "\n\n" + page.body}}})}}));
}

TEST(McpResources, Refusals) {
    struct Case {
        json params;
        int code;
        std::string message;
    };
    // Page names match exactly: an empty name, another letter case, a file suffix and a trailing
    // slash each miss. The flow URI itself is known, so without an engine it fails as an internal
    // error and not as a missing resource, while a URI that is a number is refused as a bad
    // parameter.
    const std::vector<Case> cases = {
        {{{"uri", "kelmloom://docs/"}}, kResourceNotFound, unknown_resource("kelmloom://docs/")},
        {{{"uri", "kelmloom://docs/Printers"}}, kResourceNotFound, unknown_resource("kelmloom://docs/Printers")},
        {{{"uri", "kelmloom://docs/printers.md"}}, kResourceNotFound, unknown_resource("kelmloom://docs/printers.md")},
        {{{"uri", "kelmloom://flow/"}}, kResourceNotFound, unknown_resource("kelmloom://flow/")},
        {{{"uri", ""}}, kResourceNotFound, unknown_resource("")},
        {{{"uri", "kelmloom://flow"}}, kInternalError, "pipeline executor not installed"},
        {{{"uri", 3}}, kInvalidParams, "Invalid params: \"uri\" must be a string"},
    };
    for (const auto& c : cases) {
        const RpcAnswer answer = context_answer("resources/read", c.params);
        EXPECT_FALSE(answer.result) << c.params.dump();
        EXPECT_EQ(answer.code, c.code) << c.params.dump();
        EXPECT_EQ(answer.message, c.message) << c.params.dump();
    }
    // No state at all is the same as no engine.
    EXPECT_EQ(context_answer("resources/read", {{"uri", "kelmloom://flow"}}, nullptr).code, kInternalError);
    // Revision 2026-07-28 sessions get invalid params for a missing resource.
    const RpcAnswer missing = context_answer("resources/read", {{"uri", "kelmloom://x"}});
    // One answer gives two codes: it holds kResourceNotFound, and rpc_answer_text swaps in
    // kInvalidParams by the protocol version it writes for. The -32002 of the older revision thus
    // becomes -32602 in the newer one.
    EXPECT_EQ(json::parse(rpc_answer_text(1, missing, "2026-07-28"))["error"]["code"], kInvalidParams);
    EXPECT_EQ(json::parse(rpc_answer_text(1, missing, "2025-11-25"))["error"]["code"], kResourceNotFound);
}

TEST(McpPrompts, ListAndGet) {
    EXPECT_EQ(*context_answer("prompts/list", nullptr).result,
              (json{{"prompts", json::array({json{{"name", "commission_checklist"},
                                                  {"description",
                                                   "Pre-client-deploy verification checklist: health, sources, "
                                                   "routing, dry runs, printers, push delivery, backups."}}})}}));
    // The prompt is asked with an argument it does not use; the expected message shows that the
    // extra argument changes nothing.
    const RpcAnswer got = context_answer("prompts/get", {{"name", "commission_checklist"}, {"arguments", {{"x", "y"}}}});
    ASSERT_TRUE(got.result);
    EXPECT_EQ(
        *got.result,
        (json{{"messages", json::array({json{{"role", "user"},
                                             {"content", {{"type", "text"}, {"text", commission_checklist()}}}}})}}));
    // Prompt names are compared whole: a capital, an empty name and a trailing space are all
    // refused, and the name is quoted back unchanged.
    for (const char* name : {"Commission_checklist", "", "commission_checklist "}) {
        const RpcAnswer refused = context_answer("prompts/get", {{"name", name}});
        EXPECT_EQ(refused.code, kInvalidParams) << name;
        EXPECT_EQ(refused.message, "unknown prompt '" + std::string(name) + "'");
    }
}

TEST(McpPrompts, ChecklistLayout) {
    const std::string text(commission_checklist());
    std::vector<std::string> lines;
    // Start of the line being read. Only text closed by a line feed is collected: "a\n\nb\n" gives
    // "a", "" and "b" and leaves this at 5, the text's size, whereas an unclosed last line would
    // leave it short.
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    EXPECT_EQ(at, text.size()) << "ends with a line feed";
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_TRUE(lines[0].starts_with("Run the pre-client-deploy checklist for this KelmLoom connector."));
    EXPECT_TRUE(lines[0].ends_with("steps 8 and 9 act on real equipment."));
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2].ends_with("the push queue depth is not growing."));
    EXPECT_TRUE(lines[9].starts_with("   Pipeline dead letters (pipeline_dead_letters): none open;"));
    for (std::size_t i = 2; i < 13; ++i) {
        if (i == 9) continue;
        const std::string number = std::to_string(i < 9 ? i - 1 : i - 2) + ". ";
        EXPECT_TRUE(lines[i].starts_with(number)) << lines[i];
    }
    EXPECT_NE(lines[12].find("printers.runtime.json, sources.runtime.json) exists and is restorable."),
              std::string::npos);
    // Size and hash are taken over bytes and cover the wording the checks above leave out, so any
    // edit of the checklist has to update both.
    EXPECT_EQ(text.size(), 2875u);
    EXPECT_EQ(core::sha256_hex(text), "e28a2e85c9bdced3027de3a614ae6c7815c93ae28b276226e89c816d1a4ec184");
}

}  // namespace
}  // namespace kelm::api::mcp
