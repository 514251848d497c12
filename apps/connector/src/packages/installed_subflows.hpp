// The flow checks' view of installed package sub-flows: references resolve
// against a package map (the installed index's current snapshot unless one
// is given), so only active packages provide sub-flows.
#pragma once

#include <memory>

#include "flow/control/subflow_check.hpp"
#include "packages/package_index.hpp"

namespace kelm::packages {

class InstalledSubflows final : public pipeline::control::PackageSubflows {
public:
    // None: the process-wide index, read anew on every call.
    explicit InstalledSubflows(PackageMapRef packages = nullptr) : packages_(std::move(packages)) {}
    pipeline::model::FlowDoc inline_into(const pipeline::model::FlowDoc& doc) const override;

private:
    PackageMapRef packages_;
};

}  // namespace kelm::packages
