/*
 * Checks small API helpers one at a time: the CSV download reply, path parameter naming and
 * listing, the two error bodies and the guards that hand out the engine's parts. Several cases
 * compare serialized JSON text, so key order and escaping are pinned along with the values. The
 * guard test works differently: it fills one shared state step by step through FakeEngine, and its
 * expectations hold only in that order.
 */
#include <gtest/gtest.h>

#include "api/api_state.hpp"
#include "api/http_util.hpp"
#include "api/path_params.hpp"
#include "core/json_writer.hpp"

namespace kelm::api {
namespace {

TEST(CsvDownloadResponse, NamesTheFileUnlessItHoldsAControlCharacter) {
    // The NUL row passes its length, 8, because a string built from the bare literal would end at
    // the NUL and become plain `nul`, which holds no control character. The tab row shows the one
    // control byte that is let through.
    const struct {
        std::optional<std::string> name;
        std::optional<std::string> disposition;
    } cases[] = {
        {"print-jobs.csv", "attachment; filename=\"print-jobs.csv\""},
        {"a\tb.csv", "attachment; filename=\"a\tb.csv\""},
        {"bad\nname.csv", std::nullopt},
        {std::string("nul\0.csv", 8), std::nullopt},
        {"del\x7f.csv", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = csv_download_response("text/csv; charset=utf-8", c.name, "a,b\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "a,b\r\n");
        EXPECT_EQ(find_header(r.headers, "content-type"), "text/csv; charset=utf-8");
        const auto got = find_header(r.headers, "content-disposition");
        // The header lookup yields a view, so it is copied into an optional string to compare with
        // the expected one; a missing header then equals nullopt. The row's file name is printed
        // on failure.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.disposition) << c.name.value_or("<none>");
    }
}

// Only `{}` segments get a number, and counting starts again at 1 for each path: `/c/{}` gives
// `param1` even after a path that reached `param2`. Named segments and a trailing slash stay as
// they are.
TEST(PathParams, NamesAnonymousSegmentsPerPath) {
    EXPECT_EQ(name_anonymous_params("/api/hooks/{name}"), "/api/hooks/{name}");
    EXPECT_EQ(name_anonymous_params("/a/{}/b/{}"), "/a/{param1}/b/{param2}");
    EXPECT_EQ(name_anonymous_params("/c/{}"), "/c/{param1}");
    EXPECT_EQ(name_anonymous_params("/a/{}/"), "/a/{param1}/");
}

TEST(PathParams, ListsBracedSegments) {
    const auto one = path_parameters("/api/hooks/{name}");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(core::to_json_text(one[0]), R"({"in":"path","name":"name","required":true,"schema":{"type":"string"}})");
    // Naming comes before listing: without it both parameters would be listed with an empty name,
    // as the last case here shows for one.
    const auto two = path_parameters(name_anonymous_params("/a/{}/{}"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]["name"], "param1");
    EXPECT_EQ(two[1]["name"], "param2");
    EXPECT_TRUE(path_parameters("/api/flow").empty());
    // The slash inside `{x/y}` leaves two segments with one brace each, and `{` alone is a single
    // byte, so none of them counts as a parameter.
    EXPECT_TRUE(path_parameters("/a/{x/y}/{").empty());
    // "{}" is two bytes with both braces: listed, with an empty name.
    const auto unnamed = path_parameters("/a/{}");
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0]["name"], "");
}

TEST(ApiError, BodyIsErrorThenOk) {
    EXPECT_EQ(core::to_json_text(api_error(503, "pipeline executor not installed").body),
              R"({"error":"pipeline executor not installed","ok":false})");
}

TEST(IamError, BodyHoldsOnlyTheMessage) {
    const std::string borrowed = "quote \" backslash \\ tab \t nul \x01";
    const auto [status, body] = iam_error(400, borrowed);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(core::to_json_text(body), R"({"error":"quote \" backslash \\ tab \t nul \u0001"})");
    EXPECT_EQ(iam_error(404, std::string("single sign-on is not configured")).body,
              nlohmann::json({{"error", "single sign-on is not configured"}}));
}

// Hands back whatever the test put in its two slots; an empty slot stands for a part that is not
// installed. release_manager() ignores the executor it is given, so the choice of which missing
// part to report lies with require_release().
class FakeEngine : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<pipeline::ReleaseManager> release;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>&) const override {
        return release;
    }
};

// Walks through four states: no engine at all, an engine with empty slots, an executor without
// release management, and both present. Each step relies on what the earlier ones set.
TEST(RequireExecutor, AnswersWhileSlotsAreEmpty) {
    auto state = std::make_shared<ApiStateData>();
    auto engine = std::make_shared<FakeEngine>();
    // The engine types stay opaque here: an aliasing pointer stands in.
    auto owner = std::make_shared<int>(0);
    ASSERT_FALSE(require_executor(state));
    EXPECT_EQ(require_executor(state).error().status, 503);

    state->engine = engine;
    auto refused = require_release(state);
    ASSERT_FALSE(refused);
    // Before the engine runs, release routes give the executor's text.
    EXPECT_EQ(refused.error().body["error"], "pipeline executor not installed");

    // The pointer shares ownership of the int and merely carries its address, so the type needs no
    // definition and releasing it frees the int. It serves for null checks only and must not be
    // dereferenced.
    engine->exec =
        std::shared_ptr<pipeline::PipelineExecutor>(owner, reinterpret_cast<pipeline::PipelineExecutor*>(owner.get()));
    EXPECT_TRUE(require_executor(state));
    refused = require_release(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(refused.error().body["error"], "release management is not initialised");

    engine->release =
        std::shared_ptr<pipeline::ReleaseManager>(owner, reinterpret_cast<pipeline::ReleaseManager*>(owner.get()));
    EXPECT_TRUE(require_release(state));
}

}  // namespace
}  // namespace kelm::api
