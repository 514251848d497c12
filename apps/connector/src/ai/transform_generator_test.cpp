/*
 * Runs ai_generate_transform and GenerationRunner against a loopback HTTP server whose handler
 * plays the model endpoint, then checks the program that comes back or the failing stage and its
 * message. The single-call tests follow the path of one generation: the configuration check, one
 * chat request, reading the answer, finding the code block, and proving the program by validation
 * and, with a sample, a dry run. Canned replies steer a call into the stage under test, and the
 * server's list of seen requests shows whether and how often the endpoint was reached. The runner
 * tests hold replies back with HeldEndpoint, so that running and waiting counts can be read while
 * no generation can finish.
 */
#include "ai/transform_generator.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/ai_test_support.hpp"
#include "ai/transform_prompt.hpp"
#include "sandbox/script_check_places.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::ai {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using testing::enabled_config;
using testing::sample_record;

// A chat-completion reply as the endpoint writes it.
CannedReply completion(const std::string& content, const std::string& finish = "stop", int used_tokens = 50) {
    // The finish reason and the token count both feed the truncation check, so the defaults,
    // "stop" and 50 tokens, describe an answer that ended normally and well inside its budget.
    const nlohmann::json body{
        {"choices",
         nlohmann::json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}})},
        {"usage", {{"completion_tokens", used_tokens}}}};
    return CannedReply{200, body.dump(), {{"Content-Type", "application/json"}}};
}

// Leaves the target at "auto" and sets no sample, history or current script; a test that wants the
// dry run has to add a sample itself.
GenerationRequest asking(std::string instruction) {
    GenerationRequest request;
    request.instruction = std::move(instruction);
    return request;
}

TEST(TransformGenerator, SendsOneChatRequestAndReturnsTheProvenProgram) {
    LoopbackHttpServer server([](const SeenRequest&) {
        return completion("BACKEND: dsl\nWHY: Flags hot machines.\n```dsl\nset metadata.hot = metadata.temp > 20\n```");
    });
    // The surplus slashes at the end must not reach the request path: "/v1//" is expected to give
    // "/v1/chat/completions" below.
    auto config = enabled_config(server.url() + "/v1//");
    config.model = "local-model";
    // Below the floor of 1024 that output_budget applies, so the request body must carry 1024 and
    // not 500.
    config.max_tokens = 500;
    auto request = asking("flag hot machines");
    request.sample = sample_record();

    auto result = ai_generate_transform(config, request);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(result) << result.error().stage << ": " << result.error().message;
    EXPECT_EQ(*result, (GeneratedTransform{"dsl", "set metadata.hot = metadata.temp > 20", "Flags hot machines."}));

    const auto seen = server.requests();
    // Guards the seen[0] accesses below and shows that one generation costs one request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer sk-test-key");
    const auto body = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "local-model");
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_EQ(body["temperature"], 0.2);
    // Compares with what the prompt builder gives for the same request, so this test pins that the
    // messages travel unchanged, while their wording is pinned by the prompt tests.
    EXPECT_EQ(body["messages"], chat_messages(request));
}

TEST(TransformGenerator, ProvesTheProgramBeforeHandingItBack) {
    // One model answer with the outcome expected of it; an empty stage makes the loop below expect
    // success and ignore the message prefix.
    struct Case {
        const char* name;
        std::string answer;
        bool with_sample;
        std::string stage;           // empty: success
        std::string message_prefix;  // of a failure
    };
    // The script returning 42 appears twice on purpose: with a sample it fails the dry run,
    // without one it passes, since validation alone does not run it on a record. The script that
    // checks its context throws unless the timestamp, milliseconds included, and the machine id
    // arrive as written, so its success proves what ctx holds. Returning null or dropping the
    // record counts as a valid outcome.
    const Case cases[] = {
        {"js keeping the record", "```js\nfunction transform(r, ctx) { r.metadata.src = ctx.source; return r; }\n```",
         true, "", ""},
        {"js dropping the record", "```js\nfunction transform(r) { return null; }\n```", true, "", ""},
        {"dsl dropping the record", "BACKEND: dsl\n```\ndrop\n```", true, "", ""},
        {"js that needs the context timestamp",
         "```js\nfunction transform(r, ctx) { if (ctx.timestamp !== '2024-05-01T10:00:00.250Z' || ctx.machineId !== "
         "'m1') "
         "throw new Error('bad ctx ' + ctx.timestamp); return r; }\n```",
         true, "", ""},
        {"dsl that does not compile", "BACKEND: dsl\n```dsl\nset = 1\n```", true, "validation",
         "generated code failed validation: line 1: "},
        {"js without transform", "```js\nvar x = 1;\n```", false, "validation",
         "generated code failed validation: script must define a global function `transform(record, ctx)`"},
        {"js returning a number", "```js\nfunction transform(r) { return 42; }\n```", true, "dry_run",
         "generated code failed on the sample record: value is not valid CanonicalMachineData: "},
        {"js throwing on the record", "```js\nfunction transform(r) { throw new Error('boom'); }\n```", true, "dry_run",
         "generated code failed on the sample record: "},
        {"no sample, no dry run", "```js\nfunction transform(r) { return 42; }\n```", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to the loop's case, which is sound because the server is rebuilt in
        // each round and ends before the case does.
        LoopbackHttpServer server([&](const SeenRequest&) { return completion(c.answer); });
        auto request = asking("do it");
        // The presence of a sample is what switches the dry run on.
        if (c.with_sample) request.sample = sample_record();
        auto result = ai_generate_transform(enabled_config(server.url()), request);
        if (c.stage.empty()) {
            // The streamed error is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a program.
            EXPECT_TRUE(result) << result.error().message;
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().stage, c.stage);
        // Only the start is compared, because for several cases the rest is detail from the parser
        // or the script engine.
        EXPECT_TRUE(result.error().message.starts_with(c.message_prefix)) << result.error().message;
        // The rejected program goes back so that the user can ask for a fix.
        ASSERT_TRUE(result.error().rejected);
        // The rejected program must carry its source, not just be present.
        EXPECT_FALSE(result.error().rejected->source.empty());
    }
}

// A script's proofs take a place among the script checks, and hold it for
// as long as their sandbox threads run: with every place taken a script is
// not proven, and a DSL program, which needs none, still is.
TEST(TransformGenerator, AScriptIsProvenOnlyWithAPlaceAmongTheScriptChecks) {
    // The proofs of the cases before give their places back as their
    // threads end, which can be just after their answers.
    std::vector<std::shared_ptr<const void>> taken;
    // Bounds the loop below, so that a place that is never given back fails the size check instead
    // of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken.size() < sandbox::kMaxScriptChecks && std::chrono::steady_clock::now() < deadline) {
        // An empty handle means that no place is free right now; the loop then sleeps for 5
        // milliseconds and tries again. A handle kept in the vector keeps its place occupied.
        if (auto place = sandbox::take_script_check_place())
            taken.push_back(std::move(place));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // From here on this test holds the full number of places itself, and the next line confirms
    // that one more is refused. Without both checks, the refusal expected further down could have
    // another cause.
    ASSERT_EQ(taken.size(), sandbox::kMaxScriptChecks);
    ASSERT_FALSE(sandbox::take_script_check_place());
    // The second value says whether the answer must be refused. Both answers are good programs, so
    // only the lack of a place can tell them apart.
    for (const auto& [answer, refused] : {std::pair{"```js\nfunction transform(r) { return r; }\n```", true},
                                          std::pair{"BACKEND: dsl\n```\ndrop\n```", false}}) {
        SCOPED_TRACE(answer);
        LoopbackHttpServer server([&](const SeenRequest&) { return completion(answer); });
        auto request = asking("do it");
        // With a sample the DSL program goes through its dry run too, and still needs no place.
        request.sample = sample_record();
        auto result = ai_generate_transform(enabled_config(server.url()), request);
        if (!refused) {
            EXPECT_TRUE(result) << result.error().message;
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "too many script checks are running; try again shortly");
    }
    // Dropping the handles gives the places back, so the next take must succeed at once; the
    // handle it returns is a temporary and ends with that statement.
    taken.clear();
    EXPECT_TRUE(sandbox::take_script_check_place());
}

TEST(TransformGenerator, UpstreamFailures) {
    // Stage and message are compared in full here, so a change of wording in the generator shows
    // up as a failure.
    struct Case {
        const char* name;
        CannedReply reply;
        std::string stage, message;
    };
    // Four times the 500 bytes that the message quotes from an error body, so the excerpt has to
    // be cut and marked.
    const std::string long_body(2000, 'e');
    // The key across the cut pins the order of masking and cutting: 495 bytes plus the 11 of the
    // key make 506, past the 500 quoted. Masked first, the text is 498 bytes and needs no marker;
    // cut first, "sk-te" would be left in the message. The truncation cases show that either sign
    // is enough: finish reason "length" with 50 tokens used, or "stop" with the 4096 allowed
    // tokens used up, even though the code block looks whole.
    const Case cases[] = {
        {"error status with a long body", CannedReply{503, long_body, {}}, "upstream",
         "upstream 503 Service Unavailable: " + std::string(500, 'e') + "\n\u2026(truncated)"},
        {"unauthorized", CannedReply{401, "{\"error\":\"bad key\"}", {}}, "upstream",
         "upstream 401 Unauthorized: {\"error\":\"bad key\"}"},
        // Gateways that echo the credential: it never reaches the message,
        // across the excerpt's cut included.
        {"key echoed", CannedReply{401, "invalid key Bearer sk-test-key", {}}, "upstream",
         "upstream 401 Unauthorized: invalid key Bearer ***"},
        {"key across the cut", CannedReply{503, std::string(495, 'e') + "sk-test-key", {}}, "upstream",
         "upstream 503 Service Unavailable: " + std::string(495, 'e') + "***"},
        // A body with a stray byte is still the provider's diagnostic.
        {"a byte that is not UTF-8", CannedReply{400, "model 'gpt\xE9' does not exist", {}}, "upstream",
         "upstream 400 Bad Request: model 'gpt\uFFFD' does not exist"},
        {"status without a reason phrase", CannedReply{599, "", {}}, "upstream",
         "upstream 599 <unknown status code>: "},
        // The connection ends before the announced body does.
        {"error status whose body is cut short", CannedReply{503, "partial", {}, false, 1000}, "upstream",
         "upstream 503 Service Unavailable: "},
        {"good status whose body is cut short", CannedReply{200, "{\"cho", {}, false, 1000}, "upstream",
         "bad upstream response: Transferred a partial file"},
        {"no choices", CannedReply{200, R"({"choices":[]})", {}}, "upstream", "upstream returned no message content"},
        {"content not text", CannedReply{200, R"({"choices":[{"message":{"content":null}}]})", {}}, "upstream",
         "upstream returned no message content"},
        {"not an object", CannedReply{200, "[1]", {}}, "upstream", "upstream returned no message content"},
        {"finish reason length with a whole block", completion("```\ndrop\n```", "length"), "truncated",
         "the model ran out of output tokens before finishing the script (4096 tokens allowed). Raise `ai.max_tokens` "
         "in the config, or ask for a smaller change."},
        {"every token used", completion("```\ndrop\n```", "stop", 4096), "truncated",
         "the model ran out of output tokens before finishing the script (4096 tokens allowed). Raise `ai.max_tokens` "
         "in the config, or ask for a smaller change."},
        {"no code block", completion("I would rather not."), "parse",
         "the model's answer has no ``` code block; raw: I would rather not."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const SeenRequest&) { return c.reply; });
        auto result = ai_generate_transform(enabled_config(server.url()), asking("x"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().stage, c.stage);
        EXPECT_EQ(result.error().message, c.message);
        // No program was accepted for proving at these stages, so there is none to hand back.
        EXPECT_FALSE(result.error().rejected);
        // A failure is reported after one attempt; a 503 is not retried.
        EXPECT_EQ(server.requests().size(), 1u);
    }

    // Stands outside the table because its message ends in the JSON parser's own words, which are
    // not compared exactly.
    LoopbackHttpServer not_json([](const SeenRequest&) { return CannedReply{200, "{oops", {}}; });
    auto result = ai_generate_transform(enabled_config(not_json.url()), asking("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, "upstream");
    EXPECT_TRUE(result.error().message.starts_with("bad upstream response: ")) << result.error().message;
    // Some detail must follow the prefix, otherwise the message would not say what was wrong with
    // the answer.
    EXPECT_GT(result.error().message.size(), std::string("bad upstream response: ").size());
}

// The endpoint's answer is read up to its limit: past it a good answer is
// unreadable and an error's body counts as empty.
TEST(TransformGenerator, AnswersPastTheLimit) {
    CannedReply good = completion("BACKEND: dsl\n```dsl\ndrop\n```");
    auto padded = nlohmann::json::parse(good.body);
    // The padding alone is as long as the limit, so the body is past it with the rest of the JSON
    // added. The answer stays well formed, which leaves its size as the sole reason to fail.
    padded["padding"] = std::string(kModelAnswerMaxBytes, 'x');
    good.body = padded.dump();
    struct Case {
        const char* name;
        CannedReply reply;
        std::string message;
    };
    // The error body is one byte over the limit. Its message ends right after the colon, without
    // an excerpt of what had been read.
    const Case cases[] = {
        {"a good answer", good,
         "bad upstream response: response larger than the " + std::to_string(kModelAnswerMaxBytes) + "-byte limit"},
        {"an error status", CannedReply{503, std::string(kModelAnswerMaxBytes + 1, 'e'), {}},
         "upstream 503 Service Unavailable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const SeenRequest&) { return c.reply; });
        auto result = ai_generate_transform(enabled_config(server.url()), asking("x"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().stage, "upstream");
        EXPECT_EQ(result.error().message, c.message);
        // As with other upstream failures, an answer that is too long is not asked for again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(TransformGenerator, RefusesToRunUnconfigured) {
    // Its address is valid and it would answer, so the empty request list at the end shows that
    // the configuration is checked before anything is sent.
    LoopbackHttpServer server([](const SeenRequest&) { return completion("```\ndrop\n```"); });
    auto off = enabled_config(server.url());
    off.enabled = false;
    auto empty_key = enabled_config(server.url());
    empty_key.api_key = "";
    auto no_key = enabled_config(server.url());
    // A missing key and an empty one must give the same message.
    no_key.api_key.reset();
    const std::pair<AiConfig, std::string> cases[] = {
        {off, "AI codegen not configured: ai.enabled is false"},
        {empty_key, "AI codegen not configured: ai.api_key is empty"},
        {no_key, "AI codegen not configured: ai.api_key is empty"},
    };
    for (const auto& [config, message] : cases) {
        auto result = ai_generate_transform(config, asking("x"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().stage, "config");
        EXPECT_EQ(result.error().message, message);
    }
    // Checked once after the loop, it covers the three configurations together, as they share this
    // server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(TransformGenerator, RequestThatGetsNoAnswer) {
    // Fails without a server being involved, yet is reported as "upstream" like other requests
    // that got no answer.
    auto bad_url = ai_generate_transform(enabled_config("not a url"), asking("x"));
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().stage, "upstream");
    EXPECT_TRUE(bad_url.error().message.starts_with("request failed: ")) << bad_url.error().message;
    // The configured key must not leak into the message of a request that failed before it was
    // sent.
    EXPECT_EQ(bad_url.error().message.find("sk-test-key"), std::string::npos);

    // Accepts the request and never answers, so only the caller's timeouts can end the call.
    LoopbackHttpServer silent([](const SeenRequest&) { return CannedReply{.hang = true}; });
    const auto started = std::chrono::steady_clock::now();
    auto timed_out =
        ai_generate_transform(enabled_config(silent.url()), asking("x"),
                              EndpointTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().stage, "upstream");
    EXPECT_EQ(timed_out.error().message, "request failed: timed out");
    // Far above the timeouts of 500 and 300 milliseconds, to allow for a slow machine, yet low
    // enough to show that the values passed in were used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// An endpoint that holds every request until released.
class HeldEndpoint {
public:
    // The handler runs while the server handles a request and blocks there until released_ is set.
    // The flag stays set, so requests that arrive after the release are answered without waiting.
    HeldEndpoint()
        : server_([this](const SeenRequest&) {
              std::unique_lock lock(mutex_);
              changed_.wait(lock, [&] { return released_; });
              return completion("```dsl\ndrop\n```");
          }) {}
    // Runs before the members are destroyed, so a handler still waiting is woken while the mutex
    // and the condition variable exist, also when a test leaves early on a failed assertion.
    ~HeldEndpoint() { release(); }
    // May be called more than once: a test releases the endpoint itself and the destructor does so
    // again.
    void release() {
        {
            // The flag changes under the mutex, so a handler cannot check it, find it false and
            // then miss the notification before it starts to wait.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        // Several handlers can be waiting, one for each request being held, so waking a single one
        // would not do.
        changed_.notify_all();
    }
    LoopbackHttpServer& server() { return server_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    // Declared last, so that it is built after the state its handler uses and destroyed before it.
    LoopbackHttpServer server_;
};

TEST(GenerationRunner, RunsAtMostTwoAtOnceAndTheRestInTurn) {
    HeldEndpoint endpoint;
    auto& server = endpoint.server();
    GenerationRunner runner(2);
    // Sized once and never grown, since the callbacks keep references to its elements.
    std::vector<std::promise<GenerationResult>> answers(3);
    for (auto& answer : answers)
        runner.start(enabled_config(server.url()), asking("x"),
                     [&answer](GenerationResult result) { answer.set_value(std::move(result)); });
    // The first request is held at the endpoint; the third waits for a place.
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both places count as taken from the start of a generation, even if the second request has
    // not reached the endpoint yet.
    EXPECT_EQ(runner.running(), 2u);
    EXPECT_EQ(runner.waiting(), 1u);
    // Lets the held requests finish; the third then takes a freed place and is answered without
    // being held.
    endpoint.release();
    for (auto& answer : answers) {
        auto future = answer.get_future();
        // A generation that never answers fails here after 20 seconds instead of blocking in
        // get().
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto result = future.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->backend, "dsl");
    }
    // The queued generation reached the endpoint as well. A place can still count as running
    // shortly after its answer was delivered, hence the polling that follows.
    EXPECT_EQ(server.requests().size(), 3u);
    while (runner.running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runner.waiting(), 0u);
}

// Past the waiting places a generation is answered at once and never
// reaches the endpoint; the ones taken still run in turn.
TEST(GenerationRunner, RefusesAtOnceWhenTheWaitingPlacesAreTaken) {
    HeldEndpoint endpoint;
    auto& server = endpoint.server();
    // One place to run and two to wait: of the five started below, number 0 runs, 1 and 2 wait,
    // and 3 and 4 are refused.
    GenerationRunner runner(1, {}, 2);
    std::vector<std::promise<GenerationResult>> answers(5);
    for (auto& answer : answers)
        runner.start(enabled_config(server.url()), asking("x"),
                     [&answer](GenerationResult result) { answer.set_value(std::move(result)); });
    std::vector<std::future<GenerationResult>> futures;
    // The futures are taken before the endpoint is released and kept, because a promise hands out
    // its future only once.
    for (auto& answer : answers) futures.push_back(answer.get_future());
    EXPECT_EQ(runner.waiting(), 2u);
    for (std::size_t i = 3; i < futures.size(); ++i) {
        // A wait of zero seconds shows that the refusal was delivered by the time start returned,
        // while the endpoint was still holding its requests.
        ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
        auto refused = futures[i].get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().stage, "upstream");
        EXPECT_EQ(refused.error().message, "request failed: too many generations are waiting; try again shortly");
    }
    endpoint.release();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
        auto result = futures[i].get();
        ASSERT_TRUE(result) << result.error().message;
    }
    // Three and not five: the refused generations sent nothing.
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace kelm::ai
