// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"
#include "core/instant.hpp"
#include "ha/ha_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::ha {
namespace {

using namespace kelm::core::test_support;

// The text written for a default section. `node_id` and `renew_secs` are missing from it because
// an unset optional is left out when the record is written, not written as null.
constexpr std::string_view kDefaults =
    R"({"enabled":false,"backend":"auto","lease_ttl_secs":15,"bucket":"kelm_loom_ha","key":"leader",)"
    R"("postgres_lock_key":5423825221114089293})";

TEST(HaConfig, EmptyMappingIsOffWithDefaults) {
    // An empty mapping, a null section and explicit nulls for the two optional keys must all read
    // the same.
    expect_values<HaConfig>({{"{}", kDefaults}, {"~", kDefaults}, {"node_id: ~\nrenew_secs: ~", kDefaults}});
    EXPECT_EQ(core::write_json_text(HaConfig{}), kDefaults);
    // Wrapped in an optional, a null section reads as none, not as a section full of defaults.
    EXPECT_FALSE(yaml_value<std::optional<HaConfig>>("~").has_value());
}

TEST(HaConfig, LockKeyIsKelmloomBigEndian) {
    std::int64_t key = 0;
    // Each step shifts the key one byte up and adds the next character: "K" gives 75, "KE" gives
    // 75 * 256 + 69 = 19269. The first byte is below 128, so eight characters still fit a signed
    // 64-bit integer.
    for (char c : std::string_view("KELMLOOM")) key = key * 256 + c;
    EXPECT_EQ(HaConfig{}.postgres_lock_key, key);
}

TEST(HaConfig, ReadsEveryKey) {
    // The first case moves every key off its default, so a field missing from the record's list
    // would show. The others cover a backend given as a bare YAML tag and the lowest signed 64-bit
    // lock key.
    expect_values<HaConfig>({
        {"enabled: true\nnode_id: a\nbackend: postgres\nlease_ttl_secs: 30\nrenew_secs: 5\nbucket: b\nkey: k\n"
         "postgres_lock_key: -1",
         R"({"enabled":true,"node_id":"a","backend":"postgres","lease_ttl_secs":30,"renew_secs":5,"bucket":"b",)"
         R"("key":"k","postgres_lock_key":-1})"},
        {"backend: nats", R"({"enabled":false,"backend":"nats","lease_ttl_secs":15,"bucket":"kelm_loom_ha",)"
                          R"("key":"leader","postgres_lock_key":5423825221114089293})"},
        {"backend: !postgres", R"({"enabled":false,"backend":"postgres","lease_ttl_secs":15,"bucket":"kelm_loom_ha",)"
                               R"("key":"leader","postgres_lock_key":5423825221114089293})"},
        {"postgres_lock_key: -9223372036854775808",
         R"({"enabled":false,"backend":"auto","lease_ttl_secs":15,"bucket":"kelm_loom_ha","key":"leader",)"
         R"("postgres_lock_key":-9223372036854775808})"},
    });
}

TEST(HaConfig, ReadingErrors) {
    // The position is that of the offending value, not of its key: `backend: ` takes nine columns,
    // so the value is reported at column 10. Backend words are case-sensitive, and
    // 9223372036854775808 is one past the largest lock key.
    expect_errors<HaConfig>({
        {"backend: NATS",
         "backend: unknown variant `NATS`, expected one of `auto`, `nats`, `postgres` at line 1 column 10"},
        {"backend: postgresql",
         "backend: unknown variant `postgresql`, expected one of `auto`, `nats`, `postgres` at line 1 column 10"},
        {"backend: 1", "backend: invalid type: integer `1`, expected enum HaBackend at line 1 column 10"},
        {"postgres_lock_key: 9223372036854775808",
         "postgres_lock_key: invalid value: integer, expected i64 at line 1 column 20"},
        {"postgres_lock_key: 1.0", "postgres_lock_key: invalid type: floating point, expected i64 at line 1 column 20"},
        {"renew_secs: -1", "renew_secs: invalid value: integer `-1`, expected u64 at line 1 column 13"},
        {"enabled: yes", "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 10"},
        {"key: a\nkey: b", "duplicate field `key` at line 2 column 6"},
        {"true", "invalid type: boolean `true`, expected struct HaConfig at line 1 column 1"},
    });
}

TEST(HaConfig, EffectiveRenewInterval) {
    struct Case {
        std::string_view yaml;
        std::uint64_t renew;
    };
    // The floor of 1 applies only to a derived interval: 2 / 3 is 0 and becomes 1, while a written
    // 0 stays 0. A written 20 also comes back unchanged, although it exceeds the 15 s lifetime.
    const Case cases[] = {
        {"lease_ttl_secs: 30", 10},
        {"lease_ttl_secs: 2", 1},
        {"lease_ttl_secs: 0", 1},
        {"lease_ttl_secs: 16", 5},
        {"{}", 5},
        {"lease_ttl_secs: 30\nrenew_secs: 0", 0},
        {"renew_secs: 20", 20},
        {"lease_ttl_secs: 30\nrenew_secs: ~", 10},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_value<HaConfig>(c.yaml).effective_renew_secs(), c.renew) << c.yaml;
}

// The spans the lease keeps time by: as written, or held to a century where
// the count would wrap on a clock, the renewal still below the fencing
// point; and a clock's deadline one lifetime ahead still lies ahead.
TEST(HaConfig, LeaseSpansHoldToWhatAClockCanCount) {
    using std::chrono::seconds;
    constexpr auto century = static_cast<std::int64_t>(core::kCenturyMs / 1000);
    struct Case {
        std::string_view yaml;
        seconds ttl;
        seconds renew;
    };
    // With a lifetime of 15 the cap is (45 - 1) / 4 = 11, so a renewal of 11 is the largest that
    // passes unchanged. In the third case the derived third is itself above the cap, so the cap is
    // the result.
    const Case cases[] = {
        {"lease_ttl_secs: 15", seconds(15), seconds(5)},
        {"lease_ttl_secs: 15\nrenew_secs: 11", seconds(15), seconds(11)},
        {"lease_ttl_secs: 10000000000", seconds(century), seconds(century * 3 / 4 - 1)},
        {"lease_ttl_secs: 18446744073709551615\nrenew_secs: 1", seconds(century), seconds(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto config = yaml_value<HaConfig>(c.yaml);
        EXPECT_EQ(config.lease_ttl(), c.ttl);
        EXPECT_EQ(config.renew_interval(), c.renew);
        // Multiplied out because whole-second division would lose the difference: 11 * 4 = 44 is
        // below 45, but 15 * 3 / 4 rounds down to 11.
        EXPECT_LT(config.renew_interval() * 4, config.lease_ttl() * 3);
        const auto now = std::chrono::steady_clock::now();
        // The addition converts to the clock's own finer ticks, where an unheld count would wrap
        // and could land before `now`.
        EXPECT_GT(now + std::chrono::milliseconds(config.lease_ttl()), now);
    }
}

// The section as the top-level document carries it.
struct Top {
    // Optional, so that a document without the section can be told from one with an empty section.
    std::optional<HaConfig> ha;
};

}  // namespace
}  // namespace kelm::ha

namespace kelm::core {
// The specialization has to stand in the namespace of its template and before the first read of
// `Top`, which is why the test's namespaces close and reopen around it.
template <>
struct RecordInfo<ha::Top> {
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("ha", &ha::Top::ha)};
};
}  // namespace kelm::core

namespace kelm::ha {
namespace {

TEST(HaConfig, ConfigFragmentSetsEveryKey) {
    const auto s = yaml_value<Top>(core::test_support::full_config_text());
    // Ends the test here when the section is absent, since the lines below dereference the
    // optional.
    ASSERT_TRUE(s.ha.has_value());
    EXPECT_EQ(s.ha->backend, HaBackend::nats);
    // The default lifetime of 15 would give 5, so 10 shows that the fragment's own timings were
    // read.
    EXPECT_EQ(s.ha->effective_renew_secs(), 10u);
    EXPECT_EQ(s.ha->postgres_lock_key, 42);
}

}  // namespace
}  // namespace kelm::ha
