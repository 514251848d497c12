// The `ha` section's checks with the lease stores the `nats` and `postgres`
// sections offer.
#include <gtest/gtest.h>

#include "config/load/validate_steps.hpp"
#include "core/yaml_record.hpp"

namespace kelm::config {
namespace {

// Checks that validating the `ha` section and choosing its lease backend agree for the same
// configuration. read_config turns YAML text straight into an AppConfig, and ha_outcome puts an
// `ha` value in front of other sections and reduces check_ha to a text. The table test then asks
// ha_lease_backend about the same YAML, so a row that passes must name a backend and a refused row
// must have none.
Result<AppConfig> read_config(std::string_view yaml) {
    auto src = core::open_yaml_text(yaml);
    if (!src) return fail(std::move(src.error()));
    return config_from_yaml_value(**src);
}

std::string ha_outcome(std::string_view ha_yaml, std::string_view extra) {
    const std::string text = "ha: " + std::string(ha_yaml) + "\n" + std::string(extra);
    auto config = read_config(text);
    // The prefix keeps a reading error apart from a message of check_ha, so a typo in a row cannot
    // look like the refusal under test.
    if (!config) return "<does not read> " + config.error().with_path();
    auto r = validation::check_ha(*config);
    return r ? "<passes>" : r.error().message;
}

TEST(HaValidate, LeaseStoreChoice) {
    constexpr std::string_view kNone =
        "ha.enabled needs a lease store: enable the `nats:` section (JetStream KV) or the `postgres:` section "
        "(advisory lock), in a build with the matching feature";
    struct Case {
        std::string_view ha;
        std::string_view others;
        std::string_view expected;
        std::optional<ha::LeaseBackend> backend;
    };
    // Without a named backend, nats wins when both stores are on, and postgres is taken when nats
    // is off. A url of blanks offers no store. A named backend does not fall back: `backend: nats`
    // fails although postgres is usable.
    const Case cases[] = {
        {"{enabled: true}", "nats: {enabled: true}\npostgres: {enabled: true, url: 'postgres://h/db'}\n", "<passes>",
         ha::LeaseBackend::nats},
        {"{enabled: true}", "nats: {enabled: false}\npostgres: {enabled: true, url: 'postgres://h/db'}\n", "<passes>",
         ha::LeaseBackend::postgres},
        {"{enabled: true}", "nats: {enabled: false}\npostgres: {enabled: true, url: '  '}\n", kNone, std::nullopt},
        {"{enabled: true}", "", kNone, std::nullopt},
        {"{enabled: true, backend: nats}", "nats: {enabled: false}\npostgres: {enabled: true, url: 'postgres://h'}\n",
         "ha.backend: nats needs an enabled `nats:` section (url, creds)", std::nullopt},
        {"{enabled: true, backend: postgres}", "postgres: {enabled: false, url: 'postgres://h'}\n",
         "ha.backend: postgres needs an enabled `postgres:` section with a url", std::nullopt},
        {"{enabled: true, backend: postgres}", "postgres: {enabled: true, url: 'postgres://h'}\n", "<passes>",
         ha::LeaseBackend::postgres},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ha_outcome(c.ha, c.others), c.expected) << c.ha << " / " << c.others;
        auto config = read_config("ha: " + std::string(c.ha) + "\n" + std::string(c.others));
        ASSERT_TRUE(config);
        auto backend = validation::ha_lease_backend(*config);
        // A failed choice becomes nullopt, so one column covers both results.
        EXPECT_EQ(backend ? std::optional(*backend) : std::nullopt, c.backend) << c.ha << " / " << c.others;
    }
    // A section that is switched off and the default configuration must give the same message.
    auto off = read_config("ha: {enabled: false}\n");
    ASSERT_TRUE(off);
    EXPECT_EQ(validation::ha_lease_backend(*off).error().message, "ha is not enabled");
    EXPECT_EQ(validation::ha_lease_backend(AppConfig::defaults()).error().message, "ha is not enabled");
}

}  // namespace
}  // namespace kelm::config
