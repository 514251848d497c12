// Settings nested in the `transform` section: the limits of the flow engine
// and of the HTTP calls flows make (`executor`), and the OpenAPI documents
// loaded into the registry at start-up (`openapi`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline {

struct PipelineExecutorConfig {
    std::uint64_t workers = 4;
    std::uint64_t queue_capacity = 2048;
    std::uint64_t total_deadline_ms = 30000;
    std::uint64_t max_node_steps = 10000;
    std::uint64_t http_concurrency = 8;    // 0 counts as 1
    std::uint64_t http_timeout_ms = 3000;  // 0 counts as 1
    // Empty denies every host.
    std::vector<std::string> http_host_allowlist;
    std::vector<std::string> http_env_allowlist;
    std::uint64_t http_max_response_bytes = 1048576;
    std::uint64_t sink_timeout_ms = 5000;
    std::uint64_t map_max_iterations = 1000;
    std::uint64_t max_complexity = 100000;
    // None: 0.01. Not range-checked: below 0 acts as 0, above 1 as 1.
    std::optional<double> trace_sample_rate;
    bool operator==(const PipelineExecutorConfig&) const = default;
};

struct OpenApiSpecConfig {
    std::string name;
    std::optional<std::string> file;  // ".json" (exact) is read as JSON, anything else as YAML
    std::optional<std::string> url;   // kept, never fetched
    bool operator==(const OpenApiSpecConfig&) const = default;
};

struct OpenApiRegistryConfig {
    std::vector<OpenApiSpecConfig> specs;
    bool operator==(const OpenApiRegistryConfig&) const = default;
};

}  // namespace kelm::pipeline

namespace kelm::core {

template <>
struct RecordInfo<pipeline::PipelineExecutorConfig> {
    using R = pipeline::PipelineExecutorConfig;
    static constexpr std::string_view name = "PipelineExecutorConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("workers", &R::workers),
        field("queue_capacity", &R::queue_capacity),
        field("total_deadline_ms", &R::total_deadline_ms),
        field("max_node_steps", &R::max_node_steps),
        field("http_concurrency", &R::http_concurrency),
        field("http_timeout_ms", &R::http_timeout_ms),
        field("http_host_allowlist", &R::http_host_allowlist),
        field("http_env_allowlist", &R::http_env_allowlist),
        field("http_max_response_bytes", &R::http_max_response_bytes),
        field("sink_timeout_ms", &R::sink_timeout_ms),
        field("map_max_iterations", &R::map_max_iterations),
        field("max_complexity", &R::max_complexity),
        field("trace_sample_rate", &R::trace_sample_rate),
    };
};

template <>
struct RecordInfo<pipeline::OpenApiSpecConfig> {
    using R = pipeline::OpenApiSpecConfig;
    static constexpr std::string_view name = "OpenApiSpecConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("name", &R::name).required(), field("file", &R::file), field("url", &R::url)};
};

template <>
struct RecordInfo<pipeline::OpenApiRegistryConfig> {
    using R = pipeline::OpenApiRegistryConfig;
    static constexpr std::string_view name = "OpenApiRegistryConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("specs", &R::specs)};
};

}  // namespace kelm::core
