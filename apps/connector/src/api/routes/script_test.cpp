/*
 * Drives the validate, ai-status and generate routes through a real router, with a loopback HTTP
 * server in place of the model. `script_router` builds the router around one `ai` section, `send`
 * starts a request and gives a future for its reply, and `await` waits for that future with a time
 * limit. Starting and waiting are kept apart because several answers come from other threads, and
 * one test needs many requests open at once. The generate tests look at both ends: the reply to
 * the client and the requests the loopback server has seen.
 */
#include "api/routes/script.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/ai_test_support.hpp"
#include "api/api_test_support.hpp"
#include "api/routes/routes.hpp"
#include "config/app_config.hpp"
#include "sandbox/script_check_places.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::api::routes {
namespace {

using api::testing::bearer;
using api::testing::make_request;
using api::testing::router_options;

// The router over a state whose configuration has the given `ai` section.
std::shared_ptr<Router> script_router(std::optional<ai::AiConfig> settings = std::nullopt) {
    // With no argument the configuration exists but has no `ai` section, which is enough for the
    // check routes. No engine is set up here, so those checks run with the default limits.
    auto options = router_options();
    auto config = std::make_shared<config::AppConfig>();
    config->ai = std::move(settings);
    options.state->config = std::move(config);
    return build_router(std::move(options));
}

// Starts one request; the future is ready when its handler has answered,
// from whatever thread that is.
std::future<http::Response> send(Router& router, std::string method, std::string target, std::string body,
                                 bool json = true) {
    // The request is shared with the reply callback below, so it lives until the handler has
    // answered, even if that is after `send` has returned. With `json` false the bearer token is
    // still sent and only the content type is left out.
    auto request = std::make_shared<http::Request>(make_request(
        std::move(method), std::move(target),
        json ? std::vector<http::Header>{bearer(), {"Content-Type", "application/json"}} : std::vector{bearer()}));
    auto promise = std::make_shared<std::promise<http::Response>>();
    auto future = promise->get_future();
    std::optional<http::HeadDecision> decision;
    // The decision is captured by reference and read right after the call, so `on_head` has to
    // deliver it before returning.
    router.on_head(*request, [&](http::HeadDecision d) { decision = std::move(d); });
    // A reply decided from the head alone ends the exchange, and the body is never handed over.
    if (decision->reply) {
        promise->set_value(std::get<http::Response>(std::move(*decision->reply)));
        return future;
    }
    request->body = std::move(body);
    // The routes tested here answer with a plain response; any other kind of reply would make
    // `std::get` throw.
    router.handle(*request, [request, promise](http::Reply reply) {
        promise->set_value(std::get<http::Response>(std::move(reply)));
    });
    return future;
}

http::Response await(std::future<http::Response> future) {
    // The limit is far above the one second that the slowest check here is given, so reaching it
    // means a handler did not answer.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

nlohmann::json json_of(const http::Response& response) {
    return nlohmann::json::parse(response.body);
}

// The check loads a JavaScript program without calling `transform`, so an endless loop inside that
// function is still valid. A DSL program is only compiled, so a path that no record has, such as
// `nowhere.value`, passes as well.
TEST(ScriptCheckRoute, AnswersTheVerdictOfTheProgramsBackend) {
    auto router = script_router();
    struct Case {
        const char* name;
        nlohmann::json body;
        nlohmann::json reply;
    };
    // Cases without a backend go to JavaScript, and so does "javascript", since only "dsl" is
    // singled out. The last case proves the opposite choice: text that is JavaScript fails once it
    // is compiled as DSL.
    const Case cases[] = {
        {"js loads", {{"script", "function transform(r) { return r; }"}}, {{"valid", true}}},
        {"js transform is never called", {{"script", "function transform(r) { while (true) {} }"}}, {{"valid", true}}},
        {"javascript is js",
         {{"backend", "javascript"}, {"script", "function transform(r) { return r; }"}},
         {{"valid", true}}},
        {"js without transform",
         {{"script", "var a = 1;"}},
         {{"valid", false}, {"error", "script must define a global function `transform(record, ctx)`"}}},
        {"empty js", {{"script", ""}}, {{"valid", false}, {"error", "script is empty"}}},
        {"dsl in any case with spaces",
         {{"backend", " DSL "}, {"script", "when nowhere.value > 1"}},
         {{"valid", true}}},
        {"dsl is compiled, not run as js",
         {{"backend", "dsl"}, {"script", "function transform(r) {}"}},
         {{"valid", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = await(send(*router, "POST", "/api/script/validate", c.body.dump()));
        EXPECT_EQ(response.status, 200);
        const auto reply = json_of(response);
        EXPECT_EQ(reply["valid"], c.reply["valid"]) << response.body;
        // The error text is compared only where the case gives one; the DSL compiler's wording is
        // left open.
        if (c.reply.contains("error")) {
            EXPECT_EQ(reply["error"], c.reply["error"]);
        }
        if (reply["valid"] == true) {
            EXPECT_FALSE(reply.contains("error"));
        }
    }
}

// Three separate refusals: a missing required field gives 422, text that is not JSON gives 400,
// and a body sent without the JSON content type gives 415.
TEST(ScriptCheckRoute, RefusesBodiesBeforeTheCheck) {
    auto router = script_router();
    EXPECT_EQ(await(send(*router, "POST", "/api/script/validate", R"({"backend":"js"})")).status, 422);
    EXPECT_EQ(await(send(*router, "POST", "/api/script/validate", "{nope")).status, 400);
    EXPECT_EQ(await(send(*router, "POST", "/api/script/validate", R"({"script":"x"})", false)).status, 415);
}

// The steps depend on each other: fill every place, show that one more is refused, collect the
// timeouts, then show that places can be taken again.
TEST(ScriptCheckRoute, AtMostFourJavaScriptChecksAtOnce) {
    auto router = script_router();
    // The loop is at the top level and not inside a function, so it already runs while the script
    // loads and holds its place until the deadline.
    const std::string looping = nlohmann::json{{"script", "while (true) {}"}}.dump();
    std::vector<std::future<http::Response>> running;
    // The futures are kept and not awaited, because waiting on each in turn would free its place
    // before the next request was sent.
    for (std::size_t i = 0; i < sandbox::kMaxScriptChecks; ++i)
        running.push_back(send(*router, "POST", "/api/script/validate", looping));
    // A fifth is turned away at once; a DSL check needs no place.
    auto refused = await(send(*router, "POST", "/api/script/validate", looping));
    EXPECT_EQ(json_of(refused),
              (nlohmann::json{{"valid", false}, {"error", "too many script checks are running; try again shortly"}}));
    // The DSL branch returns before a place is asked for, so it succeeds while all of them are
    // taken.
    auto dsl = await(send(*router, "POST", "/api/script/validate", R"({"backend":"dsl","script":"drop"})"));
    EXPECT_EQ(json_of(dsl), (nlohmann::json{{"valid", true}}));
    // With no engine running, the load deadline is max(100 ms, 1 s).
    for (auto& check : running)
        EXPECT_EQ(json_of(await(std::move(check))),
                  (nlohmann::json{{"valid", false}, {"error", "script timed out after 1000ms"}}));
    // The places come back once the sandbox threads have ended.
    http::Response again;
    // A timed-out check can be answered shortly before its place is free, so a refusal right after
    // the replies is no failure. Up to 200 tries with pauses of 10 ms allow about two seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
        again = await(send(*router, "POST", "/api/script/validate", R"({"script":"function transform(r){return r}"})"));
        if (json_of(again)["valid"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(json_of(again), (nlohmann::json{{"valid", true}}));
}

// The replies are compared whole, so each case also proves which keys are absent, such as
// `missing` once nothing is missing.
TEST(AiStatusRoute, ReportsWhatIsMissingAndWhereItAsks) {
    struct Case {
        const char* name;
        std::optional<ai::AiConfig> settings;
        nlohmann::json reply;
    };
    // The model name is not set, so "gpt-4o-mini" in the expected replies is the default of
    // `AiConfig`.
    auto with = [](bool enabled, std::optional<std::string> key, std::string url) {
        ai::AiConfig config;
        config.enabled = enabled;
        config.api_key = std::move(key);
        config.base_url = std::move(url);
        return config;
    };
    // Completeness and the URL are judged apart. A disabled section with a key lists only
    // `ai.enabled`, and "not a url" is still configured but has neither `base_url` nor
    // `provider_host`.
    const Case cases[] = {
        {"no section", std::nullopt, {{"configured", false}, {"missing", {"ai.enabled", "ai.api_key"}}}},
        {"enabled, empty key",
         with(true, "", "https://api.openai.com/v1"),
         {{"configured", false},
          {"missing", {"ai.api_key"}},
          {"model", "gpt-4o-mini"},
          {"base_url", "https://api.openai.com/v1"},
          {"provider_host", "api.openai.com"}}},
        {"complete, credentials and query left out",
         with(true, "k", "https://user:pw@llm.example.com/v1//?key=secret#frag"),
         {{"configured", true},
          {"model", "gpt-4o-mini"},
          {"base_url", "https://llm.example.com/v1"},
          {"provider_host", "llm.example.com"}}},
        {"port kept in the URL only",
         with(false, "k", "http://10.0.0.5:8080/"),
         {{"configured", false},
          {"missing", {"ai.enabled"}},
          {"model", "gpt-4o-mini"},
          {"base_url", "http://10.0.0.5:8080"},
          {"provider_host", "10.0.0.5"}}},
        {"not a URL", with(true, "k", "not a url"), {{"configured", true}, {"model", "gpt-4o-mini"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto router = script_router(c.settings);
        auto response = await(send(*router, "GET", "/api/script/ai-status", "", false));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(json_of(response), c.reply);
    }
}

TEST(GenerateRoute, RefusesBeforeAskingTheModel) {
    // The server exists to record requests. The cases below should never reach it, and its 500
    // would give a different reply from the expected ones if they did.
    net::testing::LoopbackHttpServer server([](const net::testing::SeenRequest&) {
        return net::testing::CannedReply{500, "", {}};
    });
    struct Case {
        const char* name;
        std::optional<ai::AiConfig> settings;
        std::string body;
        nlohmann::json reply;
    };
    const nlohmann::json not_configured{
        {"ok", false},
        {"stage", "config"},
        {"error", "AI codegen not configured (add an enabled `ai:` block with an api_key to config)"}};
    const nlohmann::json no_instruction{{"ok", false}, {"stage", "request"}, {"error", "`instruction` is required"}};
    // Everything but the key is usable, so the refusal can only come from the empty key.
    auto no_key = ai::testing::enabled_config(server.url());
    no_key.api_key = "";
    const auto ready = ai::testing::enabled_config(server.url());
    // The first two cases carry a good instruction and the last two a good configuration, so each
    // reply has a single possible cause.
    const Case cases[] = {
        {"no section", std::nullopt, R"({"instruction":"x"})", not_configured},
        {"empty key", no_key, R"({"instruction":"x"})", not_configured},
        {"nothing asked", ready, "{}", no_instruction},
        {"blank instruction does not fall back", ready, R"({"instruction":" \n","description":"x"})", no_instruction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto router = script_router(c.settings);
        auto response = await(send(*router, "POST", "/api/script/generate", c.body));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(json_of(response), c.reply);
    }
    // The replies alone would not show a needless call to the model; the empty request list does.
    EXPECT_TRUE(server.requests().empty());

    auto router = script_router(ready);
    // Errors inside nested values refuse the whole body with 422: a current script without its
    // text, a turn without content, and a sample whose fields do not fit a record.
    EXPECT_EQ(await(send(*router, "POST", "/api/script/generate", R"({"current":{"backend":"js"}})")).status, 422);
    EXPECT_EQ(await(send(*router, "POST", "/api/script/generate", R"({"history":[{"role":"user"}]})")).status, 422);
    EXPECT_EQ(await(send(*router, "POST", "/api/script/generate", R"({"sample_record":{"source":1}})")).status, 422);
}

TEST(GenerateRoute, AnswersWithTheGeneratorsOutcome) {
    std::string answer;
    // `answer` is captured by reference, so the test sets the model's next text before each
    // request and uses one server for both.
    net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest&) {
        // The extra pair of braces makes `choices` a list holding one object, with the model's
        // text under `message.content`.
        const nlohmann::json body{{"choices", {{{"message", {{"content", answer}}}, {"finish_reason", "stop"}}}}};
        return net::testing::CannedReply{200, body.dump(), {}};
    });
    auto router = script_router(ai::testing::enabled_config(server.url()));
    const std::string sample =
        R"({"source":"opcua","timestamp":"2024-05-01T10:00:00Z","machine":{"id":"m1"},"status":{"state":"idle"}})";

    // The three parts of this text come back as separate fields: the BACKEND line as `backend`,
    // the WHY line as `explanation` and the fenced block as `source`.
    answer = "BACKEND: dsl\nWHY: Drops idle.\n```dsl\nwhen status.state != \"idle\"\n```";
    // One request covers several rules. With no instruction the description is used, the sample
    // sent along is used although `match` is given, and a current script of only white space is
    // ignored.
    auto ok = await(send(
        *router, "POST", "/api/script/generate",
        R"({"description":"drop idle","match":"*","sample_record":)" + sample + R"(,"current":{"script":"  \n"}})"));
    // `sample_key` is null although a sample was used, because the key is only given for a record
    // found through `match`.
    EXPECT_EQ(json_of(ok), (nlohmann::json{{"ok", true},
                                           {"backend", "dsl"},
                                           {"source", "when status.state != \"idle\""},
                                           {"explanation", "Drops idle."},
                                           {"sample_used", true},
                                           {"sample_key", nullptr}}));
    // The last message holds the prompt for this request, so what the handler passed on can be
    // checked there.
    const auto sent = nlohmann::json::parse(server.requests().back().body);
    const std::string user = sent["messages"].back()["content"];
    EXPECT_NE(user.find("User request:\n\"\"\"\ndrop idle\n\"\"\""), std::string::npos);
    EXPECT_EQ(user.find("CURRENT SCRIPT"), std::string::npos);
    // The request names no target, so the handler's "auto" has to show up in the prompt.
    EXPECT_NE(user.find("Target backend: auto "), std::string::npos);

    // `set = 1` does not compile as DSL. The server repeats this text for every request, so the
    // outcome does not depend on how often the model is asked. `match` finds nothing here without
    // an engine, and generation goes ahead without a sample.
    answer = "BACKEND: dsl\nWHY: Oops.\n```\nset = 1\n```";
    auto rejected = await(send(*router, "POST", "/api/script/generate", R"({"instruction":"x","match":"*"})"));
    auto reply = json_of(rejected);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["stage"], "validation");
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("generated code failed validation: line 1: "));
    // The refused program and its explanation come along with the error.
    EXPECT_EQ(reply["backend"], "dsl");
    EXPECT_EQ(reply["source"], "set = 1");
    EXPECT_EQ(reply["explanation"], "Oops.");
}

// What the generator is handed of `current` and `history`, or the reader's
// refusal before it is asked.
TEST(GenerateRoute, ReadsTheCurrentScriptAndTheChatHistory) {
    // The model's text is always a valid program, so any case that gets past the reader ends with
    // `ok` true.
    net::testing::LoopbackHttpServer server([](const net::testing::SeenRequest&) {
        const std::string answer = "BACKEND: dsl\nWHY: ok.\n```dsl\nwhen status.state != \"idle\"\n```";
        const nlohmann::json body{{"choices", {{{"message", {{"content", answer}}}, {"finish_reason", "stop"}}}}};
        return net::testing::CannedReply{200, body.dump(), {}};
    });
    auto router = script_router(ai::testing::enabled_config(server.url()));
    struct Case {
        const char* name;
        std::string fields;  // after "instruction"
        std::string refusal;  // empty: read; else a part of the 422 text
        std::vector<std::string> turns;  // the history the model sees
        std::string current;             // the current script block's opening, if any
    };
    // Null is treated differently by the two fields: `current` is optional and null means none,
    // while `history` is a plain list and null is refused. Unknown keys are ignored in both, but a
    // key given twice is an error.
    const Case cases[] = {
        {"null current is none", R"("current":null)", "", {}, ""},
        {"current without backend", R"("current":{"script":"set a = 2"})", "", {}, "CURRENT SCRIPT (backend \"js\")"},
        {"current with backend and unknown keys", R"("current":{"backend":"dsl","script":"set a = 2","x":[1]})", "",
         {}, "CURRENT SCRIPT (backend \"dsl\")"},
        {"current without script", R"("current":{"backend":"js"})", "missing field `script`", {}, ""},
        {"script of the wrong type", R"("current":{"script":5})", "invalid type", {}, ""},
        {"empty history", R"("history":[])", "", {}, ""},
        {"null history", R"("history":null)", "history", {}, ""},
        {"history of the wrong type", R"("history":{})", "history", {}, ""},
        {"extra key in a turn", R"("history":[{"role":"user","content":"hi","at":{"x":1}}])", "", {"user:hi"}, ""},
        {"turn without content", R"("history":[{"role":"user"}])", "missing field `content`", {}, ""},
        {"role given twice", R"("history":[{"role":"user","role":"assistant","content":"hi"}])",
         "duplicate field `role`", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before each request because the server is shared by all cases. A refused body
        // must leave the count as it was, and an accepted one must add exactly one.
        const std::size_t asked = server.requests().size();
        // The case's text is put in after the instruction, for example
        // `{"instruction":"edit","history":[]}`. A raw string is needed because a duplicate key
        // could not be expressed through a JSON object.
        auto response =
            await(send(*router, "POST", "/api/script/generate", R"({"instruction":"edit",)" + c.fields + "}"));
        if (!c.refusal.empty()) {
            EXPECT_EQ(response.status, 422);
            EXPECT_NE(response.body.find(c.refusal), std::string::npos) << response.body;
            EXPECT_EQ(server.requests().size(), asked);
            continue;
        }
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(json_of(response)["ok"], true) << response.body;
        ASSERT_EQ(server.requests().size(), asked + 1);
        const auto messages = nlohmann::json::parse(server.requests().back().body)["messages"];
        std::vector<std::string> turns;
        // The first and last messages are skipped, since the chat turns stand between them. Three
        // messages give one turn, here "user:hi", and two give none. Writing `i + 1 < size` keeps
        // the unsigned arithmetic from wrapping on an empty list.
        for (std::size_t i = 1; i + 1 < messages.size(); ++i)
            turns.push_back(messages[i]["role"].get<std::string>() + ":" + messages[i]["content"].get<std::string>());
        EXPECT_EQ(turns, c.turns);
        const std::string user = messages.back()["content"];
        // With no script expected, the heading itself must be missing; otherwise it must name the
        // backend, which is "js" when the request gave none.
        if (c.current.empty())
            EXPECT_EQ(user.find("CURRENT SCRIPT"), std::string::npos);
        else
            EXPECT_NE(user.find(c.current), std::string::npos) << user;
    }
}

}  // namespace
}  // namespace kelm::api::routes
