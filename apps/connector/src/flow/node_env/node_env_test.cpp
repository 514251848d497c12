// Building the node environment: defaults, the values taken for 0, the host
// and environment allowlists as stored, and the refusals that stop start-up.
#include "flow/node_env/node_env.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/host_allowlist.hpp"
#include "secrets/secret_allowlist.hpp"

namespace kelm::pipeline::node_env {
namespace {

using Texts = std::vector<std::string>;

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. On failure
// the caller gets a NodeEnv with a null state, so a test that dereferences it without checking
// would crash.
NodeEnv built(ExecutorSettings limits = {}) {
    auto env = NodeEnv::create(std::move(limits));
    EXPECT_TRUE(env) << env.error().message;
    return env ? std::move(*env) : NodeEnv{};
}

TEST(NodeEnv, DefaultsOfAnAbsentExecutorSection) {
    // Taken before the environment is built, so it is a lower bound for `created_at_us`.
    const auto before_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const NodeEnv env = built();
    // Stops the test here if building failed, since everything after it dereferences both
    // pointers.
    ASSERT_TRUE(env.state && env.state->http);
    const HttpEnv& http = *env.state->http;

    EXPECT_EQ(env.settings.executor, PipelineExecutorConfig{});
    EXPECT_EQ(http.timeout, std::chrono::milliseconds(3000));
    ASSERT_TRUE(http.client);
    // The client must carry the same limit as `http.timeout`; the two are set separately from one
    // value.
    EXPECT_EQ(http.client->options().request_timeout, std::chrono::milliseconds(3000));
    EXPECT_FALSE(http.client->options().follow_redirects);
    EXPECT_EQ(http.slots.available(), 8u);
    EXPECT_EQ(http.max_response_bytes, 1048576u);
    EXPECT_TRUE(http.host_allowlist.empty());
    EXPECT_TRUE(http.env_names.empty());
    EXPECT_TRUE(http.secret_allowlist.empty());
    EXPECT_EQ(http.token_cache.size(), 0u);
    // Both stay unset after create, which leaves the choice to the process-wide stores when a
    // reference is expanded.
    EXPECT_FALSE(http.secrets);
    EXPECT_FALSE(http.vars);

    const RunState& state = *env.state;
    EXPECT_EQ(state.limits.total_deadline_ms, 30000u);
    EXPECT_EQ(state.limits.max_node_steps, 10000u);
    EXPECT_EQ(state.limits.sink_timeout_ms, 5000u);
    EXPECT_EQ(state.bounds.timeout_ms, 100u);
    EXPECT_EQ(state.bounds.memory_limit_mb, 8u);
    EXPECT_EQ(state.bounds.map_max_iterations, 1000u);
    EXPECT_EQ(state.bounds.max_complexity, 10000u);
    EXPECT_GE(state.created_at_us, static_cast<std::uint64_t>(before_us));
    // The default queue capacity of the key is split among its lanes, and the result here is one
    // lane's share.
    EXPECT_EQ(env.settings.lane_capacity(), 512u);
}

// Only concurrency and time-out are raised from 0 to 1. A response limit of 0 goes through
// untouched.
TEST(NodeEnv, ZeroConcurrencyAndTimeOutCountAsOne) {
    ExecutorSettings limits;
    limits.executor.http_concurrency = 0;
    limits.executor.http_timeout_ms = 0;
    limits.executor.http_max_response_bytes = 0;
    const NodeEnv env = built(limits);
    const HttpEnv& http = *env.state->http;
    EXPECT_EQ(http.slots.available(), 1u);
    EXPECT_EQ(http.timeout, std::chrono::milliseconds(1));
    EXPECT_EQ(http.client->options().request_timeout, std::chrono::milliseconds(1));
    EXPECT_EQ(http.max_response_bytes, 0u);  // passed on unchanged
    // The raised values live in the run state; the settings keep the zeros as configured.
    EXPECT_EQ(env.settings.executor.http_concurrency, 0u);
    EXPECT_EQ(env.settings.executor.http_timeout_ms, 0u);
}

TEST(NodeEnv, AnUnrepresentableTimeOutIsNotTurnedNegative) {
    ExecutorSettings limits;
    limits.executor.http_timeout_ms = UINT64_MAX;
    const NodeEnv env = built(limits);
    // The cap is a century, so 99 years of 365 days leaves a margin while still failing for a
    // negative or wrapped duration.
    EXPECT_GT(env.state->http->timeout, std::chrono::hours(24 * 365 * 99));
    EXPECT_EQ(env.state->http->client->options().request_timeout, env.state->http->timeout);
}

TEST(NodeEnv, LaneCapacityAndStepBudget) {
    struct Case {
        std::uint64_t workers, queue_capacity, lane_capacity;
    };
    // Capacity is queue_capacity / max(workers, 1), rounded down, but at least 16. So 100 / 3
    // gives 33, 64 / 8 = 8 is raised to 16, and 0 workers count as one lane, giving 100.
    const Case cases[] = {{4, 2048, 512}, {0, 100, 100}, {8, 64, 16}, {3, 100, 33}, {1, 0, 16}};
    for (const auto& c : cases) {
        ExecutorSettings limits;
        limits.executor.workers = c.workers;
        limits.executor.queue_capacity = c.queue_capacity;
        EXPECT_EQ(built(limits).settings.lane_capacity(), c.lane_capacity)
            << c.workers << " workers, " << c.queue_capacity;
    }
    ExecutorSettings limits;
    // The smaller of the two settings becomes the step budget: min(200, 500) = 200 here, and
    // min(900, 500) = 500 once `max_complexity` is raised below. `max_node_steps` stays at 500 for
    // both.
    limits.executor.max_node_steps = 500;
    limits.executor.max_complexity = 200;
    EXPECT_EQ(built(limits).state->bounds.max_complexity, 200u);
    limits.executor.max_complexity = 900;
    EXPECT_EQ(built(limits).state->bounds.max_complexity, 500u);
}

TEST(NodeEnv, RefusesAConcurrencyAboveTheLargestPermitCount) {
    ExecutorSettings limits;
    // The boundary value itself must still work, and all its permits must be free at the start.
    limits.executor.http_concurrency = AsyncSemaphore::kMaxPermits;
    EXPECT_EQ(built(limits).state->http->slots.available(), AsyncSemaphore::kMaxPermits);

    // One above the limit is refused with both numbers in the message. They are written out as
    // literals, so a change of kMaxPermits has to be repeated there.
    limits.executor.http_concurrency = AsyncSemaphore::kMaxPermits + 1;
    const auto refused = NodeEnv::create(limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "transform.executor.http_concurrency 2305843009213693952 is above the largest usable value "
              "2305843009213693951");
}

TEST(NodeEnv, HostAllowlistIsStoredNormalised) {
    ExecutorSettings limits;
    // The first entry loses its blanks, both "*." prefixes and its capitals. The second and third
    // end up empty and are dropped. A leading dot without a star is kept, and so is a port.
    limits.executor.http_host_allowlist = {" *.*.Example.COM ", "  ", "*.", ".lead.net", "parent.org", "x.com:8080"};
    const NodeEnv env = built(limits);
    const auto& list = env.state->http->host_allowlist;
    EXPECT_EQ(list, (Texts{"example.com", ".lead.net", "parent.org", "x.com:8080"}));
    EXPECT_EQ(env.settings.executor.http_host_allowlist.front(),
              " *.*.Example.COM ");  // the limits keep what was configured

    struct Case {
        const char* url;
        const char* error;  // empty: admitted
    };
    // An entry admits its own host and subdomains at any depth, but only at a dot: "parent.org"
    // covers a.b.parent.org and not grandparent.org. ".lead.net" matches neither lead.net nor
    // a.lead.net because its dot was kept. The URL's host is compared without its port, so
    // "x.com:8080" does not match x.com.
    const Case cases[] = {
        {"https://example.com/a", ""},
        {"https://API.a.example.com/a", ""},
        {"https://lead.net/", "http host 'lead.net' is not in the allowlist"},
        {"https://a.lead.net/", "http host 'a.lead.net' is not in the allowlist"},
        {"https://a.b.parent.org/", ""},
        {"https://grandparent.org/", "http host 'grandparent.org' is not in the allowlist"},
        {"http://x.com:8080/", "http host 'x.com' is not in the allowlist"},
    };
    for (const auto& c : cases) {
        const auto checked = net::check_http_url(list, c.url);
        EXPECT_EQ(checked ? std::string() : checked.error().message, c.error) << c.url;
    }
}

TEST(NodeEnv, AnEmptyHostAllowlistDeniesEveryHost) {
    // The second list is not empty as configured, but each of its entries normalises to nothing,
    // so it must deny just as the empty one does.
    for (const Texts& configured : {Texts{}, Texts{" ", "*.", "*.*."}}) {
        ExecutorSettings limits;
        limits.executor.http_host_allowlist = configured;
        const NodeEnv env = built(limits);
        const auto checked = net::check_http_url(env.state->http->host_allowlist, "https://example.com/");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message,
                  "http host 'example.com' denied: the host allowlist is empty (set "
                  "transform.executor.http_host_allowlist)");
    }
}

TEST(NodeEnv, EnvAllowlistSplitsIntoNamesAndSecretEntries) {
    ExecutorSettings limits;
    // Covers the edges of the split: a leading blank or a capital S makes an entry an environment
    // name, a bare "secret:" still counts as a secret entry, and the repeated ERP_TOKEN collapses
    // in the set. The empty string is stored too, but expansion refuses `${}` by its form before
    // consulting the names.
    limits.executor.http_env_allowlist = {"ERP_TOKEN", "secret:erp_*", "",         " secret:blank",
                                          "secret:",   "Secret:upper", "ERP_TOKEN"};
    const NodeEnv env = built(limits);
    const HttpEnv& http = *env.state->http;
    EXPECT_EQ(http.secret_allowlist, (Texts{"secret:erp_*", "secret:"}));
    EXPECT_EQ(http.env_names, (std::set<std::string>{"", " secret:blank", "ERP_TOKEN", "Secret:upper"}));

    struct Case {
        const char* ref;
        bool permitted;
    };
    // Only the name is compared with the pattern "secret:erp_*": the `#token` field and the
    // `vault:` provider make no difference. "erpx" lacks the underscore. "blank" and "upper" fail
    // because their entries were filed as environment names.
    const Case cases[] = {
        {"secret:erp_a", true}, {"secret:erp_b#token", true}, {"secret:vault:erp_c", true},
        {"secret:erpx", false}, {"secret:blank", false},      {"secret:upper", false},
    };
    for (const auto& c : cases) {
        const auto ref = secrets::SecretRef::parse(c.ref);
        ASSERT_TRUE(ref) << c.ref;
        EXPECT_EQ(secrets::env_allowlist_permits(http.secret_allowlist, *ref), c.permitted) << c.ref;
    }
}

TEST(NodeEnv, SecretEntriesAloneDecideWhatIsPermitted) {
    const auto ref = secrets::SecretRef::parse("secret:vault:any/name#field");
    ASSERT_TRUE(ref);
    struct Case {
        Texts configured;
        bool permitted;
    };
    // The same reference is tried against each list. Plain entries equal to its name, or to an
    // upper-case form of it, grant nothing without the prefix, while "secret:any/name" admits it
    // although the entry gives neither provider nor field.
    const Case cases[] = {
        {{"secret:"}, false},  // a bare prefix admits nothing
        {{"secret:*"}, true},
        {{"any/name", "ANY_NAME"}, false},
        {{"secret:any/name"}, true},
    };
    for (const auto& c : cases) {
        ExecutorSettings limits;
        limits.executor.http_env_allowlist = c.configured;
        EXPECT_EQ(secrets::env_allowlist_permits(built(limits).state->http->secret_allowlist, *ref), c.permitted)
            << c.configured.front();
    }
}

}  // namespace
}  // namespace kelm::pipeline::node_env
