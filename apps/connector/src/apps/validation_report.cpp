/*
 * Gathers the findings of one check and turns the finished report into reply bodies. Errors are
 * listed up to kListedErrors and counted after that, while warnings have no such cap.
 */
#include "apps/validation_report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelm::apps {

void ValidationReport::error(std::string path, std::string message) {
    // With 1000 errors listed, the 1001st only raises unlisted_errors: error_count() gives 1001
    // and `errors` keeps 1000 entries. ok() may look at `errors` alone, since counting starts once
    // that list is full.
    if (errors.size() >= kListedErrors) {
        ++unlisted_errors;
        return;
    }
    errors.push_back({std::move(path), std::move(message)});
}

void ValidationReport::error_str(std::string_view path, std::string_view message) {
    error(std::string(path), std::string(message));
}

void ValidationReport::warn(std::string path, std::string message) {
    warnings.push_back({std::move(path), std::move(message)});
}

void ValidationReport::warn_agg_count(std::string_view path) {
    warnings.push_back({std::string(path), "agg `count` counts rows: y is not used"});
}

nlohmann::json findings_json(const std::vector<Finding>& findings) {
    auto out = nlohmann::json::array();
    for (const auto& f : findings) out.push_back({{"path", f.path}, {"message", f.message}});
    return out;
}

nlohmann::json invalid_definition_body(const ValidationReport& report) {
    // The number in the text includes unlisted errors, so it can be larger than the length of the
    // `errors` array.
    return {{"ok", false},
            {"error", fmt::format("the app definition is invalid ({} error(s))", report.error_count())},
            {"errors", findings_json(report.errors)},
            {"warnings", findings_json(report.warnings)}};
}

nlohmann::json accepted_definition_body(const nlohmann::json& summary, const ValidationReport& report) {
    return {{"ok", true}, {"app", summary}, {"warnings", findings_json(report.warnings)}};
}

}  // namespace kelm::apps
