// The process's one insight store, installed once by start-up when
// `insight.sla.enabled` is on and insight.db opened; null otherwise, and
// every user then records nothing.
#pragma once

#include <memory>

#include "insight/store/insight_store.hpp"

namespace kelm::insight {

// False when a store is installed already; the first one stays.
bool install_insight_store(std::shared_ptr<InsightStore> store);
std::shared_ptr<InsightStore> installed_insight_store();

}  // namespace kelm::insight
