/*
 * Builds the JSON answer from an install outcome and the index as it stands at this moment, so
 * `package` reflects the lookup and not the outcome, and `previous` is null where nothing was
 * replaced.
 */
#include "package_tools/package_answers.hpp"

namespace kelm::package_tools {

nlohmann::json install_answer(const InstallOutcome& outcome, const packages::PackageIndex& index) {
    const auto package = index.get(outcome.record.manifest.name);
    nlohmann::json answer = nlohmann::json::object();
    answer["ok"] = true;
    answer["package"] = package ? packages::package_to_json(*package) : nlohmann::json(nullptr);
    answer["previous"] = outcome.previous ? nlohmann::json(*outcome.previous) : nlohmann::json(nullptr);
    answer["warnings"] = outcome.warnings;
    answer["kept_apps"] = outcome.kept_apps;
    answer["redeploy"] = outcome.redeploy;
    return answer;
}

}  // namespace kelm::package_tools
