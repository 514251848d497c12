// The HA section's timing, name and lease-store checks.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "core/yaml_record.hpp"

namespace kelm::config {
namespace {

// Syntax errors and record errors are returned through the same Result, so a caller needs one
// check for both.
Result<AppConfig> read_config(std::string_view yaml) {
    auto src = core::open_yaml_text(yaml);
    if (!src) return fail(std::move(src.error()));
    return config_from_yaml_value(**src);
}

// The `ha` mapping from `ha_yaml`, with NATS enabled unless `extra` says
// otherwise, so only the row's own fault can fail.
std::string ha_outcome(std::string_view ha_yaml, std::string_view extra = "nats: {enabled: true}\n") {
    // The flow mapping goes on a line of its own and `extra` supplies further top-level sections,
    // so neither may repeat the `ha` key.
    const std::string text = "ha: " + std::string(ha_yaml) + "\n" + std::string(extra);
    auto config = read_config(text);
    // The marker keeps a row that does not even read apart from one that validation refuses.
    if (!config) return "<does not read> " + config.error().with_path();
    // validate takes the whole configuration because the lease store depends on the nats and
    // postgres sections as well.
    auto r = HaConfig::validate(*config);
    return r ? "<passes>" : r.error().message;
}

TEST(HaValidate, TimingAndNames) {
    struct Case {
        std::string_view ha;
        std::string_view expected;
    };
    // Disabled HA skips the checks, so the first row passes with a TTL of 0 and a bad bucket. For
    // a TTL of 15 the fencing point is 11.25: renewing at 11 passes and 12 fails. At 15 the
    // message is the plainer "smaller than" one, so that check has to run before the 3/4 check.
    // The TTL of 2^64-1 must pass, which a wrapped 3 * TTL could break. Dots are refused in a
    // bucket but allowed inside a key, though not at its ends.
    const Case cases[] = {
        {"{enabled: false, lease_ttl_secs: 0, bucket: 'a.b'}", "<passes>"},
        {"{enabled: true, lease_ttl_secs: 1}", "ha.lease_ttl_secs must be >= 2 (got 1)"},
        {"{enabled: true, lease_ttl_secs: 2}", "<passes>"},
        {"{enabled: true, lease_ttl_secs: 15}", "<passes>"},
        {"{enabled: true, lease_ttl_secs: 15, renew_secs: 12}",
         "ha.renew_secs (12) must be below 3/4 of ha.lease_ttl_secs (15), the self-fencing point"},
        {"{enabled: true, lease_ttl_secs: 15, renew_secs: 11}", "<passes>"},
        {"{enabled: true, lease_ttl_secs: 15, renew_secs: 15}",
         "ha.renew_secs (15) must be smaller than ha.lease_ttl_secs (15)"},
        {"{enabled: true, renew_secs: 0}", "ha.renew_secs must be >= 1"},
        {"{enabled: true, lease_ttl_secs: 18446744073709551615}", "<passes>"},
        {"{enabled: true, node_id: '  '}", "ha.node_id must not be empty"},
        {"{enabled: true, node_id: node-a}", "<passes>"},
        {"{enabled: true, bucket: 'a.b'}", "ha.bucket 'a.b' may only use letters, digits, '-' and '_'"},
        {"{enabled: true, bucket: ''}", "ha.bucket '' may only use letters, digits, '-' and '_'"},
        {"{enabled: true, key: 'a/b=c_d-e.f'}", "<passes>"},
        {"{enabled: true, key: '.a'}", "ha.key '.a' is not a valid KV key"},
        {"{enabled: true, key: 'a.'}", "ha.key 'a.' is not a valid KV key"},
        {"{enabled: true, key: 'a b'}", "ha.key 'a b' is not a valid KV key"},
        {"{enabled: true, key: ''}", "ha.key '' is not a valid KV key"},
    };
    for (const auto& c : cases) EXPECT_EQ(ha_outcome(c.ha), c.expected) << c.ha;
}

TEST(HaValidate, LeaseStoreChoice) {
    // Shared by the rows where no backend is named and neither store is usable.
    constexpr std::string_view kNone =
        "ha.enabled needs a lease store: enable the `nats:` section (JetStream KV) or the `postgres:` section "
        "(advisory lock), in a build with the matching feature";
    struct Case {
        std::string_view ha;
        std::string_view others;
        std::string_view expected;
        // The store check_backend should pick; none means it should return an error.
        std::optional<LeaseBackend> backend;
    };
    // With no backend named, NATS wins when both stores are enabled and Postgres is the fallback;
    // a blank url does not count as a usable Postgres. A named backend has no fallback: `backend:
    // nats` fails with NATS off even though Postgres is enabled.
    const Case cases[] = {
        {"{enabled: true}", "nats: {enabled: true}\npostgres: {enabled: true, url: 'postgres://h/db'}\n", "<passes>",
         LeaseBackend::nats},
        {"{enabled: true}", "nats: {enabled: false}\npostgres: {enabled: true, url: 'postgres://h/db'}\n", "<passes>",
         LeaseBackend::postgres},
        {"{enabled: true}", "nats: {enabled: false}\npostgres: {enabled: true, url: '  '}\n", kNone, std::nullopt},
        {"{enabled: true}", "", kNone, std::nullopt},
        {"{enabled: true, backend: nats}", "nats: {enabled: false}\npostgres: {enabled: true, url: 'postgres://h'}\n",
         "ha.backend: nats needs an enabled `nats:` section (url, creds)", std::nullopt},
        {"{enabled: true, backend: postgres}", "postgres: {enabled: false, url: 'postgres://h'}\n",
         "ha.backend: postgres needs an enabled `postgres:` section with a url", std::nullopt},
        {"{enabled: true, backend: postgres}", "postgres: {enabled: true, url: 'postgres://h'}\n", "<passes>",
         LeaseBackend::postgres},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ha_outcome(c.ha, c.others), c.expected) << c.ha << " / " << c.others;
        // ha_outcome returns just text, so the same YAML is read again to have a configuration to
        // pass to check_backend.
        auto config = read_config("ha: " + std::string(c.ha) + "\n" + std::string(c.others));
        ASSERT_TRUE(config);
        auto backend = HaConfig::check_backend(*config);
        // An error is folded into none here; its wording was already compared through ha_outcome
        // above.
        EXPECT_EQ(backend ? std::optional(*backend) : std::nullopt, c.backend) << c.ha << " / " << c.others;
    }
    auto off = read_config("ha: {enabled: false}\n");
    ASSERT_TRUE(off);
    // A disabled section and a missing one give the same error. This differs from validate, which
    // passes when HA is disabled.
    EXPECT_EQ(HaConfig::check_backend(*off).error().message, "ha is not enabled");
    EXPECT_EQ(HaConfig::check_backend(AppConfig::defaults()).error().message, "ha is not enabled");
}

}  // namespace
}  // namespace kelm::config
