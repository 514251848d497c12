/*
 * Turns a directory of YAML files into a list of pipelines. The paths are collected and sorted
 * first, then those with a YAML extension go one by one through reading, parsing and
 * `PipelineSpec::to_flow`, which fills in the defaults. A failure in one of these steps comes back
 * as a Result and ends as a warning for that file, so the loop goes on with the next.
 */
#include "engine/pipelines/pipeline_files.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/yaml_record.hpp"

namespace kelm::pipeline {

namespace {

namespace fs = std::filesystem;

spdlog::logger& files_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::bootstrap");
    return *logger;
}

bool is_pipeline_file(const fs::path& path) {
    // A leading dot alone is no extension: ".yaml" is not a pipeline file.
    const auto ext = path.filename().extension().string();
    return core::eq_ignore_ascii_case(ext, ".yml") || core::eq_ignore_ascii_case(ext, ".yaml");
}

Result<PipelineSpec> load_file(const fs::path& path) {
    auto text = core::read_utf8_file(path.string());
    if (!text) return fail(std::move(text.error()));
    auto config = core::read_yaml_text<PipelineSpecConfig>(*text);
    if (!config) return fail(config.error().with_path());
    // Only the last extension is removed, so "d.v2.yml" gives "d.v2".
    auto stem = path.stem().string();
    if (!core::is_valid_utf8(stem)) stem = "pipeline";
    // A spec's own `id` wins over the file name.
    return PipelineSpec::to_flow(stem, *config);
}

}  // namespace

std::vector<PipelineSpec> load_pipeline_files(const std::optional<std::string>& dir) {
    std::vector<PipelineSpec> out;
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator entries(*dir, ec);
    if (ec) {
        files_log().warn("transform.pipelines_dir '{}' unreadable: {}", *dir, ec.message());
        return out;
    }
    std::vector<fs::path> paths;
    // Entries that cannot be read while listing are left out.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        // A failed step ends the listing, but the paths found so far are still loaded.
        if (ec) break;
        paths.push_back(entries->path());
    }
    // Directory iteration has no specified order, and sorting makes the result repeatable.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        // Only the name is checked, so a folder called "x.yaml" gets past this and fails on
        // reading.
        if (!is_pipeline_file(path)) continue;
        auto spec = load_file(path);
        if (!spec) {
            files_log().warn("pipeline file {} skipped: {}", path.string(), spec.error().message);
            continue;
        }
        out.push_back(std::move(*spec));
    }
    return out;
}

}  // namespace kelm::pipeline
