#include "config/app_config.hpp"

#include "core/record.hpp"

namespace kelm::core {

template <>
struct RecordInfo<config::AppConfig> {
    using C = config::AppConfig;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = std::tuple{
        field("connector", &C::connector),
        field("adapters", &C::adapters),
        field("logging", &C::logging),
        field("nats", &C::nats),
        field("mqtt", &C::mqtt),
        field("transform", &C::transform),
        field("clickhouse", &C::clickhouse),
        field("postgres", &C::postgres),
        field("telemetry", &C::telemetry),
        field("ai", &C::ai),
        field("auth", &C::auth),
        field("secrets", &C::secrets),
        field("privacy", &C::privacy),
        field("storage", &C::storage),
        field("ha", &C::ha),
        field("opcua_server", &C::opcua_server),
        field("printers", &C::printers),
        field("environment", &C::environment),
        field("vars", &C::vars),
        field("versions", &C::versions),
        field("promotion", &C::promotion),
        field("git", &C::git),
        field("insight", &C::insight),
        field("assurance", &C::assurance),
        field("finance", &C::finance),
        field("packages", &C::packages),
    };
};

}  // namespace kelm::core

namespace kelm::config {

AppConfig AppConfig::defaults() { return AppConfig{}; }

Result<AppConfig> config_from_yaml_value(core::ValueSource& top) { return core::read<AppConfig>(top); }

}  // namespace kelm::config
