// The mount step against the route declarations: a route declared with a
// handler must get one, and gets the way of running its declaration says.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_test_support.hpp"
#include "api/routes/route_mount.hpp"
#include "core/blocking_pool.hpp"

namespace kelm::api {
namespace {

using routes::RouteMount;
using routes::RouteWork;
using testing::exchange;
using testing::make_request;

// Its 200 shows that a mounted handler ran: a route with no handler answers 503 from the router
// itself.
http::Response reached(RouteCall&) {
    return text_response(200, "reached");
}

// Every route declared with a handler, each given one of its mode.
void mount_all(RouteMount& mount) {
    for (const RouteDef& route : route_table()) {
        // A pending route is declared without a handler, and Router::unmounted leaves it out too,
        // so skipping it here still lets check_complete pass.
        if (route.mode == RouteMode::pending) continue;
        // The wrapper type picks the overload of `on`: a Handler answers through `done`, a
        // RouteWork returns its response. The form has to agree with the declared mode, or `on`
        // throws.
        if (route.mode == RouteMode::deferred)
            mount.on(route.method, route.pattern, Handler([](RouteCall& call, ReplyFn done) { done(reached(call)); }));
        else
            mount.on(route.method, route.pattern, RouteWork(reached));
    }
}

TEST(RouteMount, StartUpRefusesADeclaredRouteWithoutAHandler) {
    Router router(testing::router_options());
    RouteMount mount(router);
    try {
        mount.check_complete();
        // FAIL returns from the test, so the mounting below runs only after the empty router has
        // been refused.
        FAIL() << "an empty router passed";
    } catch (const std::logic_error& e) {
        // Only the start is compared, since the other missing routes follow. The comma after GET
        // /api/health shows that the message lists more than one.
        EXPECT_TRUE(std::string_view(e.what()).starts_with("declared routes without a handler: GET /api/health, "))
            << e.what();
    }
    // The refused router is used again: a failed check must not keep it from being completed.
    mount_all(mount);
    EXPECT_NO_THROW(mount.check_complete());
    EXPECT_TRUE(router.unmounted().empty());
}

TEST(RouteMount, TheServiceMountsEveryDeclaredRoute) {
    // Checks only that building the router throws nothing; it asks no route for an answer.
    EXPECT_NO_THROW(testing::make_router());
}

// A mount line that disagrees with its declaration is a programming error.
TEST(RouteMount, RefusesWhatTheDeclarationsDoNotSay) {
    Router router(testing::router_options());
    RouteMount mount(router);
    const Handler later = [](RouteCall& call, ReplyFn done) { done(reached(call)); };
    // `deferred` is the form the case hands over, not the mode the route was declared with; the
    // refusals come from the two disagreeing.
    struct Case {
        std::string_view method;
        std::string_view pattern;
        bool deferred;
        std::string_view message;
    };
    // The first two cases fail on the lookup, the last two on the mode, once in each direction:
    // plain work for a route declared otherwise, then a deferred handler for one that is not.
    const std::vector<Case> cases = {
        {"GET", "/api/nothing", false, "no route GET /api/nothing in the route table"},
        {"GET", "/api/discovery/pi", false, "no route GET /api/discovery/pi in the route table"},  // a rule only
        {"POST", "/api/hooks/{name}", false, "route POST /api/hooks/{name} is not declared at_once or blocking"},
        {"GET", "/api/health", true, "route GET /api/health is not declared deferred"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.pattern));
        try {
            if (c.deferred)
                mount.on(c.method, c.pattern, later);
            else
                mount.on(c.method, c.pattern, RouteWork(reached));
            // ADD_FAILURE lets the loop go on, so one wrongly accepted case does not hide the
            // others.
            ADD_FAILURE() << "mounted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Declared blocking: through the router's runner; declared at_once: on the
// calling thread.
TEST(RouteMount, TheDeclaredModeDecidesWhereTheWorkRuns) {
    // One flag per thread, and with static storage, so the lambdas below read it without capturing
    // it.
    thread_local bool in_runner = false;
    RouterOptions options = testing::router_options();
    // This runner works on the calling thread, so thread ids could not tell the modes apart; the
    // flag is true just while work passes through it.
    options.blocking = [](std::function<void()> work) {
        in_runner = true;
        work();
        in_runner = false;
    };
    Router router(std::move(options));
    RouteMount mount(router);
    std::map<std::string, bool> ran_in_runner;
    const std::vector<std::pair<std::string, RouteMode>> routes = {{"/api/health", RouteMode::at_once},
                                                                   {"/api/status", RouteMode::blocking}};
    for (const auto& route : routes) {
        const std::string pattern = route.first;
        // Pins the declaration first: if a route's mode changes, the test stops here instead of
        // failing on the map below. Both patterns must be in the table, as the index is
        // dereferenced.
        ASSERT_EQ(route_table()[*route_index("GET", pattern)].mode, route.second) << pattern;
        // The pattern is captured by value because it ends with this loop turn, while the work
        // runs in the next loop.
        mount.on("GET", pattern, RouteWork([&ran_in_runner, pattern](RouteCall& call) {
                     ran_in_runner[pattern] = in_runner;
                     return reached(call);
                 }));
    }
    for (const char* pattern : {"/api/health", "/api/status"}) {
        auto request = make_request("GET", pattern, {testing::bearer()});
        EXPECT_EQ(exchange(router, request).response.status, 200) << pattern;
    }
    // An entry appears only when its work runs, so equality also proves that both handlers were
    // reached.
    EXPECT_EQ(ran_in_runner, (std::map<std::string, bool>{{"/api/health", false}, {"/api/status", true}}));
}

// A long call answers through `done`, a throw included: on the state's pool
// for calls to peers, or, without that pool, on the calling thread.
TEST(RouteMount, LongWorkAnswersEvenWhenItThrows) {
    struct Case {
        const char* name;
        std::function<http::Response()> work;
        int status;
        std::string body;
    };
    // The second case expects the general error body: the exception's own text must not reach the
    // caller.
    const Case cases[] = {
        {"answers", [] { return text_response(200, "fetched"); }, 200, "fetched"},
        {"throws", []() -> http::Response { throw std::runtime_error("out of memory"); }, 500,
         R"({"error":"internal error"})"},
    };
    const auto peers = std::make_shared<core::BlockingPool>(1);
    auto with_pool = std::make_shared<ApiStateData>();
    with_pool->peer_calls = peers;
    struct Runner {
        const char* name;
        std::function<void(std::function<http::Response()>, ReplyFn)> answer;
        bool off_the_caller;
    };
    // Only the first state has `peer_calls` set. A state without it and a null state must both
    // fall back to the calling thread.
    const Runner runners[] = {
        {"peer pool", [&](auto work, ReplyFn done) { routes::answer_on_pool(with_pool, work, done); }, true},
        {"no pool",
         [](auto work, ReplyFn done) { routes::answer_on_pool(std::make_shared<ApiStateData>(), work, done); }, false},
        {"no state", [](auto work, ReplyFn done) { routes::answer_on_pool(nullptr, work, done); }, false},
    };
    for (const Runner& r : runners) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.name);
            // A promise takes one value, so a second answer would throw instead of passing
            // unnoticed.
            std::promise<std::pair<http::Response, std::thread::id>> answered;
            r.answer(c.work, [&answered](http::Reply reply) {
                answered.set_value({std::get<http::Response>(std::move(reply)), std::this_thread::get_id()});
            });
            // Waits for the answer, which keeps `answered` alive for work on the pool; work that
            // never answers would hang the test here.
            auto [response, thread] = answered.get_future().get();
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(response.body, c.body);
            // Checked in both directions: the pool must leave this thread, and the two fallbacks
            // must stay on it.
            EXPECT_EQ(thread != std::this_thread::get_id(), r.off_the_caller);
        }
    }
}

}  // namespace
}  // namespace kelm::api
