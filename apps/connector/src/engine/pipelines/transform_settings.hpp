// The `transform` section: limits and failure policy of script transforms,
// the flow engine and OpenAPI settings, and the routes of the older,
// configuration-driven form, used only to seed the flow on a first start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "flow/node_env/executor_config.hpp"
#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline {

struct RouteConfig {
    std::optional<std::string> script;
    std::optional<std::string> script_inline;
    // None: every available sink. An empty list means no sinks at all.
    std::optional<std::vector<std::string>> sinks;
    std::optional<std::string> backend;
    bool operator==(const RouteConfig&) const = default;
};

struct SourceRouteConfig {
    std::string key;  // "{source}:{machine id}" or "{source}:*"
    std::optional<std::string> script;
    std::optional<std::string> script_inline;
    std::optional<std::vector<std::string>> sinks;  // none: the default route's
    std::optional<std::string> backend;
    std::optional<std::string> pipeline;
    std::optional<PipelineSpecConfig> pipeline_inline;
    bool operator==(const SourceRouteConfig&) const = default;
};

struct TransformConfig {
    bool enabled = false;
    std::optional<RouteConfig> default_route;  // key `default`
    std::vector<SourceRouteConfig> sources;
    std::uint64_t timeout_ms = 100;
    std::uint64_t memory_limit_mb = 8;
    // Kept as written; checked case-insensitively after loading.
    std::string on_error = "passthrough";
    std::optional<std::string> script;         // legacy, moved into `default` at load
    std::optional<std::string> script_inline;  // legacy, moved into `default` at load
    std::optional<std::string> pipelines_dir;
    std::optional<PipelineExecutorConfig> executor;
    std::optional<OpenApiRegistryConfig> openapi;
    bool operator==(const TransformConfig&) const = default;
};

}  // namespace kelm::pipeline

namespace kelm::core {

template <>
struct RecordInfo<pipeline::RouteConfig> {
    using R = pipeline::RouteConfig;
    static constexpr std::string_view name = "RouteConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("script", &R::script), field("script_inline", &R::script_inline),
                                                 field("sinks", &R::sinks), field("backend", &R::backend)};
};

template <>
struct RecordInfo<pipeline::SourceRouteConfig> {
    using R = pipeline::SourceRouteConfig;
    static constexpr std::string_view name = "SourceRouteConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("key", &R::key),
        field("script", &R::script),
        field("script_inline", &R::script_inline),
        field("sinks", &R::sinks),
        field("backend", &R::backend),
        field("pipeline", &R::pipeline),
        field("pipeline_inline", &R::pipeline_inline),
    };
};

template <>
struct RecordInfo<pipeline::TransformConfig> {
    using R = pipeline::TransformConfig;
    static constexpr std::string_view name = "TransformConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("default", &R::default_route),
        field("sources", &R::sources),
        field("timeout_ms", &R::timeout_ms),
        field("memory_limit_mb", &R::memory_limit_mb),
        field("on_error", &R::on_error),
        field("script", &R::script),
        field("script_inline", &R::script_inline),
        field("pipelines_dir", &R::pipelines_dir),
        field("executor", &R::executor),
        field("openapi", &R::openapi),
    };
};

}  // namespace kelm::core
