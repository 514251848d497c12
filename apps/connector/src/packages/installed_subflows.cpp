/*
 * Expands package sub-flows against the given map or a fresh snapshot, held locally so it outlives
 * the expansion.
 */
#include "packages/installed_subflows.hpp"

#include "packages/subflow_refs.hpp"

namespace kelm::packages {

pipeline::model::FlowDoc InstalledSubflows::inline_into(const pipeline::model::FlowDoc& doc) const {
    const PackageMapRef packages = packages_ ? packages_ : package_index()->snapshot();
    return expand_package_subflows(doc, *packages);
}

}  // namespace kelm::packages
