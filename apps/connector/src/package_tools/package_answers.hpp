// The answer of a successful install or upgrade and the details it adds to
// the request's audit entry.
#pragma once

#include <nlohmann/json.hpp>

#include "package_tools/package_install.hpp"
#include "packages/package_index.hpp"

namespace kelm::package_tools {

// {`kept_apps`, `ok`, `package`, `previous`, `redeploy`, `warnings`};
// `package` as the index holds it now, null when it is gone.
nlohmann::json install_answer(const InstallOutcome& outcome, const packages::PackageIndex& index);

// `package`, `version`, `trust`, `key_id`, `source`, `sha256`, and
// `upgraded_from` only on an upgrade. `Audit`: anything with
// `set(key, json)`.
template <class Audit>
void package_audit_details(Audit& audit, const InstallOutcome& outcome) {
    const auto& record = outcome.record;
    audit.set("package", nlohmann::json(record.manifest.name));
    audit.set("version", nlohmann::json(record.manifest.version));
    audit.set("trust", nlohmann::json(record.trust));
    audit.set("key_id", record.key_id ? nlohmann::json(*record.key_id) : nlohmann::json(nullptr));
    audit.set("source", nlohmann::json(record.source));
    audit.set("sha256", nlohmann::json(record.sha256));
    if (outcome.previous) audit.set("upgraded_from", nlohmann::json(*outcome.previous));
}

}  // namespace kelm::package_tools
