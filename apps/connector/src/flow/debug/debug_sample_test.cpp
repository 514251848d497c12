/*
 * Checks the path from a step to the subscriber: which steps are sampled, what the event holds,
 * how payloads are masked and shortened, and how an event reads as JSON. Most tests build a
 * `Watched`, hand its probe to `debug_sample` and take the event from the queue without waiting,
 * so sending has to be finished when the call returns. The sampler tests go through
 * `invocation_sampler` instead, as a run does. Secrets are registered outside the fixture, so the
 * tests that add one also take it out again.
 */
#include "flow/debug/debug_sample.hpp"

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "flow/debug/debug_event.hpp"
#include "flow/model/node_step.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::debug {
namespace {

using nlohmann::json;

// A registry with one subscriber watching the given selection.
struct Watched {
    // Declared before `sub`, which is built from it; members are initialised in this order.
    std::shared_ptr<DebugWatch> watch = std::make_shared<DebugWatch>();
    DebugSubscriber sub{watch};

    explicit Watched(WatchSelection selection = WatchSelection::all()) { sub.watch(std::move(selection)); }

    // The probe only views `key` and points at the registry, so it must not outlive this object.
    StepProbe probe(std::string_view node_id) const {
        return StepProbe{node_id, std::string_view(key), watch.get(), watch->is_watched(node_id)};
    }
    // Takes one event off the queue; null when there is none to take, so tests check the pointer
    // before reading through it.
    DebugEventPtr next() {
        auto got = sub.events().try_recv();
        return std::holds_alternative<DebugEventPtr>(got) ? std::get<DebugEventPtr>(got) : nullptr;
    }
    bool nothing_sent() { return std::holds_alternative<core::Empty>(sub.events().try_recv()); }

    std::string key = "press:m1";
};

// A JSON string value whose compact text is `bytes` long, ending in `tail`
// and padded with 'a' in front.
json string_of_text_size(std::size_t bytes, std::string_view tail = "") {
    // The two quotes count towards the size: for 2048 bytes and no tail the string holds 2046
    // letters. `bytes` must be at least the tail plus 2, or the subtraction wraps round.
    return json(std::string(bytes - 2 - tail.size(), 'a') + std::string(tail));
}

// Each case lacks just one of the three things a probe needs, so each part of the early return is
// tested by itself. The subscriber watches everything, so an event sent by mistake would reach it.
TEST(DebugSampleTest, StepsThatAreNotWatchedSendNothing) {
    Watched w;
    const struct {
        std::string label;
        StepProbe probe;
    } cases[] = {
        {"not watched", {"n1", std::string_view("press:m1"), w.watch.get(), false}},
        {"no registry", {"n1", std::string_view("press:m1"), nullptr, true}},
        {"no key", {"n1", std::nullopt, w.watch.get(), true}},
    };
    for (const auto& c : cases) {
        debug_sample(c.probe, kPhaseError, json{{"v", 1}}, "boom");
        EXPECT_TRUE(w.nothing_sent()) << c.label;
    }
}

TEST(DebugSampleTest, NobodyWatchingGivesTheRunNoSampler) {
    auto watch = std::make_shared<DebugWatch>();
    EXPECT_EQ(invocation_sampler(nullptr, "press", "m1"), nullptr);
    EXPECT_EQ(invocation_sampler(watch, "press", "m1"), nullptr);

    auto rx = watch->subscribe();  // a receiver alone does not watch
    EXPECT_EQ(invocation_sampler(watch, "press", "m1"), nullptr);
}

TEST(DebugSampleTest, EventCarriesTheStepAsTheNodeSawIt) {
    Watched w;
    // The two readings enclose the call, which lets the time be checked without a fixed clock.
    const auto before = core::Instant::now().unix_millis();
    debug_sample(w.probe("n1"), kPhaseIn, json{{"temp", 21.5}, {"tags", {"x"}}}, std::nullopt);
    const auto after = core::Instant::now().unix_millis();

    auto ev = w.next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->node_id, "n1");
    EXPECT_EQ(ev->key, "press:m1");
    EXPECT_EQ(ev->phase, "in");
    EXPECT_EQ(ev->payload, (json{{"temp", 21.5}, {"tags", {"x"}}}));
    EXPECT_EQ(ev->error, std::nullopt);
    EXPECT_GE(ev->ts, before);
    EXPECT_LE(ev->ts, after);
    // One step gives exactly one event.
    EXPECT_TRUE(w.nothing_sent());
}

TEST(DebugSampleTest, ErrorAndDropEventsHaveANullPayloadAndTheMaskedMessage) {
    // The registry of secrets is not part of `Watched`, so the value would stay known to later
    // tests if it were not removed at the end.
    secrets::register_secret_value("debug-secret-9f3");
    Watched w;
    debug_sample(w.probe("n1"), kPhaseError, nullptr, "login failed with debug-secret-9f3");
    auto ev = w.next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->phase, "error");
    EXPECT_TRUE(ev->payload.is_null());
    EXPECT_EQ(ev->error, "login failed with ***");

    debug_sample(w.probe("n1"), kPhaseDrop, nullptr, std::nullopt);
    ev = w.next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->phase, "drop");
    EXPECT_EQ(ev->error, std::nullopt);
    secrets::unregister_secret_value("debug-secret-9f3");
}

// The limit is inclusive and counts the bytes of the JSON text, quotes and braces too. In the
// third case the quote is byte 0 and 2046 letters follow, so a cut at 2048 would split the sign
// and moves back to 2047. In the last case `{"k":"` takes 6 bytes, which leaves 2042 for the
// letters.
TEST(DebugSampleTest, PayloadIsKeptUpTo2048BytesOfTextThenPreviewed) {
    const struct {
        std::string label;
        json payload;
        std::optional<std::string> preview;  // none: sent as the value
    } cases[] = {
        {"2048 bytes", string_of_text_size(2048), std::nullopt},
        {"2049 bytes", string_of_text_size(2049), "\"" + std::string(2047, 'a')},
        // "€" takes bytes 2047..2049 of the text: the preview stops before it.
        {"cut inside a character", string_of_text_size(2051, "\xE2\x82\xAC"), "\"" + std::string(2046, 'a')},
        {"object", json{{"k", std::string(3000, 'b')}}, "{\"k\":\"" + std::string(2042, 'b')},
    };
    for (const auto& c : cases) {
        // A fresh registry for each case, so an event left over from one cannot be read as the
        // next one's.
        Watched w;
        debug_sample(w.probe("n1"), kPhaseOut, c.payload, std::nullopt);
        auto ev = w.next();
        ASSERT_NE(ev, nullptr) << c.label;
        if (!c.preview) {
            EXPECT_EQ(ev->payload, c.payload) << c.label;
            continue;
        }
        EXPECT_EQ(ev->payload, (json{{"_truncated", true}, {"preview", *c.preview}})) << c.label;
    }
}

TEST(DebugSampleTest, SecretsInThePayloadAreMaskedInValueAndPreview) {
    secrets::register_secret_value("debug-secret-7c1");
    Watched w;
    debug_sample(w.probe("n1"), kPhaseIn, json{{"pw", "debug-secret-7c1"}}, std::nullopt);
    auto ev = w.next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->payload, (json{{"pw", "***"}}));

    // Object members are written in key order, so `a` with the secret comes before the long `b`
    // and lies within the preview.
    const json big{{"a", "debug-secret-7c1"}, {"b", std::string(3000, 'x')}};
    debug_sample(w.probe("n1"), kPhaseIn, big, std::nullopt);
    ev = w.next();
    ASSERT_NE(ev, nullptr);
    ASSERT_TRUE(ev->payload.contains("preview"));
    const auto preview = ev->payload["preview"].get<std::string>();
    EXPECT_EQ(preview.find("debug-secret-7c1"), std::string::npos);
    // `rfind` from position 0 tests for a prefix: the mask itself must be there, not merely the
    // secret be absent.
    EXPECT_EQ(preview.rfind("{\"a\":\"***\"", 0), 0u) << preview.substr(0, 40);
    secrets::unregister_secret_value("debug-secret-7c1");
}

TEST(DebugSampleTest, EverySubscriberSeesTheSameEvent) {
    Watched w;
    // These two select nothing. They still receive the event, because the selection decides
    // whether a step is sampled, not who is sent the result.
    DebugSubscriber other(w.watch);
    DebugSubscriber third(w.watch);
    debug_sample(w.probe("n1"), kPhaseIn, json{{"v", 1}}, std::nullopt);
    auto mine = w.next();
    auto got2 = other.events().try_recv();
    auto got3 = third.events().try_recv();
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(std::holds_alternative<DebugEventPtr>(got2));
    ASSERT_TRUE(std::holds_alternative<DebugEventPtr>(got3));
    // Compares addresses, not contents: the subscribers share one object and no copy is made for
    // each.
    EXPECT_EQ(std::get<DebugEventPtr>(got2).get(), mine.get());
    EXPECT_EQ(std::get<DebugEventPtr>(got3).get(), mine.get());
}

TEST(WatchSamplerTest, SamplesOnlyWatchedNodesUnderTheRecordsKey) {
    Watched w(WatchSelection::of({"watched"}));
    // The machine id has a colon of its own. The key is a plain join, giving `press:line:7`, so
    // only the first colon parts source from machine here.
    auto sampler = invocation_sampler(w.watch, "press", "line:7");
    ASSERT_NE(sampler, nullptr);

    // The sampler exists because somebody watches something; this node is still turned away by the
    // check at the step.
    sampler->debug_sample("other", "in", json{{"v", 1}}, "");
    EXPECT_TRUE(w.nothing_sent());

    sampler->debug_sample("watched", "drop", nullptr, "");
    auto ev = w.next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->key, "press:line:7");
    EXPECT_EQ(ev->node_id, "watched");
    EXPECT_EQ(ev->phase, "drop");
    EXPECT_EQ(ev->error, std::nullopt);

    // A watch that ends mid-run stops the samples at once.
    w.sub.watch(WatchSelection{});
    // Uses the sampler made while the watch was on, which shows that the selection is not
    // remembered from the start of the run.
    sampler->debug_sample("watched", "in", json{{"v", 1}}, "");
    EXPECT_TRUE(w.nothing_sent());
}

TEST(WatchSamplerTest, AFailedStepReachesWatchersAsAnErrorEvent) {
    Watched w(WatchSelection::of({"n1"}));
    auto sampler = invocation_sampler(w.watch, "press", "m1");
    model::NodeStepRefs refs;
    refs.node_id = "n1";
    // A plain pointer, so `sampler` has to stay alive until the failure is recorded.
    refs.debug = sampler.get();
    model::record_node_failure(refs, "timed out after 5 s", 0);

    auto ev = w.next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->phase, "error");
    EXPECT_TRUE(ev->payload.is_null());
    EXPECT_EQ(ev->error, "timed out after 5 s");
}

TEST(DebugEventTest, JsonFormListsMembersInOrderAndLeavesAnAbsentErrorOut) {
    DebugEvent ev;
    ev.node_id = "n1";
    ev.key = "press:m1";
    // Given with `b` first but expected with `a` first: the payload's own members are sorted by
    // key, while those of the event keep their declared order.
    ev.payload = json{{"b", 2}, {"a", 1}};
    ev.phase = "out";
    ev.ts = 1700000000123;
    EXPECT_EQ(debug_event_json_text(ev),
              R"({"node_id":"n1","key":"press:m1","payload":{"a":1,"b":2},"phase":"out","ts":1700000000123})");

    // With an error set, the member appears between `key` and `payload` with its quotes escaped. A
    // null payload is still written, unlike an absent error.
    ev.error = "bad \"x\"";
    ev.payload = nullptr;
    ev.phase = "error";
    EXPECT_EQ(
        debug_event_json_text(ev),
        R"({"node_id":"n1","key":"press:m1","error":"bad \"x\"","payload":null,"phase":"error","ts":1700000000123})");
}

}  // namespace
}  // namespace kelm::pipeline::debug
