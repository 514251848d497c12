// Warnings for nodes that need a canonical machine record but sit behind a
// node that changes the frame's shape (a map, or an http/soap call that does
// not merge its answer) with no JavaScript transform in between.
#pragma once

#include <string>
#include <vector>

#include "flow/model/flow_issue.hpp"
#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline {

// Walks `order` (a topological order of `input`) and appends one warning per
// filter, branch or DSL transform node that a reshaped frame reaches.
void flow_shape_warnings(const PipelineInput& input, const std::vector<std::string>& order,
                         std::vector<model::FlowWarning>& warnings);

}  // namespace kelm::pipeline
