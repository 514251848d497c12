// The HA section's timing, name and lease-store checks.
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "ha/ha_settings.hpp"

namespace kelm::ha {
namespace {

// The `ha` mapping from `ha_yaml`, with NATS on offer unless `stores` says
// otherwise, so only the row's own fault can fail.
std::string ha_outcome(std::string_view ha_yaml, LeaseStores stores = {.nats = true}) {
    auto ha = core::test_support::read_yaml<HaConfig>(ha_yaml);
    // A read failure gets its own prefix, so it cannot be mistaken for a validation message.
    if (!ha) return "<does not read> " + ha.error().with_path();
    auto r = ha->validate(stores);
    return r ? "<passes>" : r.error().message;
}

TEST(HaValidate, TimingAndNames) {
    struct Case {
        std::string_view ha;
        std::string_view expected;
    };
    // The 3/4 rule compares renew * 4 with ttl * 3: for a TTL of 15, renew 12 gives 48 against 45
    // and fails, while 11 gives 44 and passes. Renew 15 breaks that rule too, but the plain
    // renew-below-TTL check runs earlier and supplies the message. The TTL of 18446744073709551615
    // is the largest unsigned 64-bit value, whose triple fits only in the wider arithmetic. The
    // disabled row has a zero TTL and a bad bucket, and passes because validation stops at the
    // enabled flag.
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
        {"{enabled: true, key: 'a..b'}", "ha.key 'a..b' is not a valid KV key"},
        {"{enabled: true, key: 'a b'}", "ha.key 'a b' is not a valid KV key"},
        {"{enabled: true, key: ''}", "ha.key '' is not a valid KV key"},
    };
    for (const auto& c : cases) EXPECT_EQ(ha_outcome(c.ha), c.expected) << c.ha;
}

TEST(HaValidate, BackendFromTheStoresOnOffer) {
    constexpr std::string_view kNone =
        "ha.enabled needs a lease store: enable the `nats:` section (JetStream KV) or the `postgres:` section "
        "(advisory lock), in a build with the matching feature";
    struct Case {
        std::string_view ha;
        LeaseStores stores;
        std::string_view expected;
        std::optional<LeaseBackend> backend;
    };
    // With no backend named, NATS wins when both stores are on offer and PostgreSQL serves only
    // without it. A named backend is binding: if its store is absent the check fails, even with
    // the other one available.
    const Case cases[] = {
        {"{enabled: true}", {.nats = true, .postgres = true}, "<passes>", LeaseBackend::nats},
        {"{enabled: true}", {.postgres = true}, "<passes>", LeaseBackend::postgres},
        {"{enabled: true}", {}, kNone, std::nullopt},
        {"{enabled: true, backend: nats}",
         {.postgres = true},
         "ha.backend: nats needs an enabled `nats:` section (url, creds)",
         std::nullopt},
        {"{enabled: true, backend: postgres}",
         {.nats = true},
         "ha.backend: postgres needs an enabled `postgres:` section with a url",
         std::nullopt},
        {"{enabled: true, backend: postgres}", {.nats = true, .postgres = true}, "<passes>", LeaseBackend::postgres},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ha_outcome(c.ha, c.stores), c.expected) << c.ha;
        const auto ha = core::test_support::yaml_value<HaConfig>(c.ha);
        // validate() says only pass or fail, so the chosen store is read from check_backend(); an
        // error becomes nullopt to match the table's empty column.
        auto backend = ha.check_backend(c.stores);
        EXPECT_EQ(backend ? std::optional(*backend) : std::nullopt, c.backend) << c.ha;
    }
    // Switched off, the section validates with no stores at all, but asking it for a backend is an
    // error even with NATS on offer.
    const auto off = core::test_support::yaml_value<HaConfig>("{enabled: false}");
    EXPECT_TRUE(off.validate({}).has_value());
    EXPECT_EQ(off.check_backend({.nats = true}).error().message, "ha is not enabled");
}

}  // namespace
}  // namespace kelm::ha
