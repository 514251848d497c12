// The cross-section checks in their fixed order. The order is part of the
// contract: a file with several faults always reports the earliest one, so
// each step runs only when all before it passed.
#include "config/load/app_config_validate.hpp"

#include <array>

#include "config/load/validate_steps.hpp"

namespace kelm::config {
namespace {

using Step = Result<void> (*)(const AppConfig&);

constexpr std::array<Step, 22> kSteps = {
    validation::check_connector_basics,
    validation::check_push_endpoint,
    validation::check_push_headers,
    validation::check_api_listener,
    validation::check_oidc,
    validation::check_trusted_proxies,
    validation::check_environment,
    validation::check_versions_and_vars,
    validation::check_promotion,
    validation::check_git,
    validation::check_finance,
    validation::check_packages,
    validation::check_delivery,
    validation::check_alerts,
    validation::check_insight,
    validation::check_assurance,
    validation::check_machine_sources,
    validation::check_stream_sources,
    validation::check_printers,
    validation::check_transform,
    validation::check_ha,
    validation::check_opcua_server,
};

}  // namespace

Result<void> validate_app_config(const AppConfig& config) {
    for (const Step step : kSteps) {
        if (auto r = step(config); !r) return r;
    }
    return {};
}

}  // namespace kelm::config
