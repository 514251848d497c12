// Small pipelines for the graph helper tests, written as JSON the way a
// pipeline file or flow document holds them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline::testing {

// A node of `type` with id `id` and any further settings.
inline NodeSpec node(const std::string& type, const std::string& id,
                     nlohmann::json settings = nlohmann::json::object()) {
    settings["type"] = type;
    settings["id"] = id;
    auto spec = core::read_json_value<NodeSpec>(settings);
    EXPECT_TRUE(spec) << spec.error().with_path();
    return *spec;
}

inline Edge edge(std::string from, std::string to, std::string port = "out") {
    return Edge{std::move(from), std::move(port), std::move(to)};
}

inline PipelineSpec pipeline(std::string entry, std::vector<NodeSpec> nodes, std::vector<Edge> edges) {
    return PipelineSpec{"p", std::move(entry), std::move(nodes), std::move(edges)};
}

}  // namespace kelm::pipeline::testing
