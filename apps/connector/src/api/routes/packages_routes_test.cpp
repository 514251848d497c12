// The package routes that may fetch from the catalogue, through the router
// with the service's two pools: while the catalogue holds its answer, the
// pool that runs credential checks and SQLite work stays free.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/routes.hpp"
#include "core/blocking_pool.hpp"
#include "packages/packages_settings.hpp"
#include "test_support/held_http_server.hpp"

namespace kelm::api::routes {
namespace {

using namespace std::chrono_literals;

// The settings of the process are put back as they were.
class CataloguePointedAt {
public:
    explicit CataloguePointedAt(std::string url) : before_(packages::packages_settings()) {
        auto settings = before_;
        settings.catalogue_url = std::move(url);
        packages::set_packages_settings(std::move(settings));
    }
    ~CataloguePointedAt() { packages::set_packages_settings(before_); }

private:
    release::PackagesConfig before_;
};

TEST(PackageRoutes, AFetchFromTheCatalogueLeavesTheBlockingPoolFree) {
    test_support::HeldHttpServer catalogue;
    const CataloguePointedAt pointed(catalogue.url() + "/catalogue.json");
    // What the pools' work reaches outlives them.
    boost::asio::thread_pool blocking(1);
    const auto peers = std::make_shared<core::BlockingPool>(2);
    RouterOptions options = testing::router_options();
    options.blocking = [&blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); };
    options.state->peer_calls = peers;
    const auto router = build_router(std::move(options));

    const struct {
        const char* target;
        const char* body;
    } cases[] = {
        {"/api/packages/inspect", R"({"name":"com.acme.pack"})"},
        {"/api/packages/install", R"({"name":"com.acme.pack"})"},
        {"/api/packages/com.acme.pack/upgrade", R"({})"},
    };
    int held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto request = testing::make_request("POST", c.target,
                                             {testing::bearer(), {"Content-Type", "application/json"}}, c.body);
        std::promise<http::HeadDecision> head;
        router->on_head(request, [&head](http::HeadDecision decision) { head.set_value(std::move(decision)); });
        auto decided = head.get_future();
        ASSERT_EQ(decided.wait_for(30s), std::future_status::ready);
        ASSERT_FALSE(decided.get().reply);
        std::atomic<bool> replied{false};
        std::promise<http::Response> answered;
        router->handle(request, [&](http::Reply reply) {
            replied = true;
            answered.set_value(std::get<http::Response>(std::move(reply)));
        });

        // While the catalogue holds the fetch, a job of the blocking pool
        // runs before the route answers.
        ASSERT_TRUE(catalogue.wait_held(++held));
        std::promise<bool> marker;
        auto marked = marker.get_future();
        boost::asio::post(blocking, [&marker, &replied] { marker.set_value(!replied); });
        // Well within the fetch's own 20 s limit, past which a held pool
        // would be free again anyway.
        const bool ran = marked.wait_for(10s) == std::future_status::ready;
        catalogue.let_go();
        if (!ran) marked.wait();  // it reaches this iteration's locals
        EXPECT_TRUE(ran) << "the blocking pool stayed held by the fetch";
        if (ran) EXPECT_TRUE(marked.get()) << "the marker ran only once the route had answered";

        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_NE(answer.get().status, 200) << "the catalogue was down";
    }
    blocking.join();
}

}  // namespace
}  // namespace kelm::api::routes
