// What the apps runtime tests share: in-memory stores behind a RuntimeEnv,
// a pool for their work and a way to run the runner's coroutines here.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "apps/apps_test_support.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/runtime/runtime_env.hpp"
#include "events/event_catalogue.hpp"
#include "events/event_store.hpp"
#include "iam/identity.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::apps::runtime::testing {

using apps::testing::J;

inline iam::Identity person(iam::Role role, std::string name = "ana") {
    iam::Identity who;
    who.kind = iam::Identity::Kind::User;
    who.name = std::move(name);
    who.role = role;
    return who;
}

struct Stores {
    boost::asio::thread_pool pool{2};
    std::shared_ptr<records::AppRecordStore> records = records::AppRecordStore::open_in_memory().value();
    std::shared_ptr<lookups::LookupStore> lookups = lookups::LookupStore::open_memory();
    std::shared_ptr<events::EventStore> events = events::EventStore::in_memory().value();
    std::optional<std::vector<nlohmann::json>> readings;

    // The executor, `more_sources` and `more_actions` stay empty; a test that needs them sets them
    // on the returned value. The store getters hold shared pointers of their own.
    RuntimeEnv env() {
        RuntimeEnv env;
        env.blocking = pool.get_executor();
        env.records = [store = records] { return store; };
        env.lookups = [store = lookups] { return store; };
        env.events = [store = events] { return store; };
        // Captures `this`, so the Stores must outlive the environment. In return a test may change
        // `readings` after env() and the next call sees it; the limit is ignored.
        env.latest_readings = [this](std::uint64_t) { return readings; };
        env.catalogue = events::event_catalogue();
        return env;
    }

    // Blocks the calling thread until the coroutine ends, and get() rethrows what it threw. Call
    // it from the test's thread: on the pool it would hold one of the two threads the work needs.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future).get();
    }
};

}  // namespace kelm::apps::runtime::testing
