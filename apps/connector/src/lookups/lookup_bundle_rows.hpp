// A table's rows as a promotion bundle carries them: pages of the store in
// ascending key order, each row's key and values only.
#pragma once

#include <memory>

#include "lookups/lookup_store.hpp"
#include "release/promotion/build_bundle.hpp"

namespace kelm::lookups {

// Reads `store` with no search text; an error is the store's own text.
release::promotion::LookupPageReader bundle_row_reader(std::shared_ptr<LookupStore> store);

}  // namespace kelm::lookups
