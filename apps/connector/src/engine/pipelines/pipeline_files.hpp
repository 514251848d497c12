// Pipelines written one per YAML file in `transform.pipelines_dir`. They only
// seed the flow on first start; a file that cannot be used is skipped with a
// warning, so one bad file never stops the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline {

// The converted pipeline of every usable `*.yml` / `*.yaml` file directly in
// `dir` (letter case of the extension aside), in path order, each named by
// its `id`, else by the file name without its extension. No directory: none.
// Reads synchronously; never fails.
std::vector<PipelineSpec> load_pipeline_files(const std::optional<std::string>& dir);

}  // namespace kelm::pipeline
