// One `alert_log` row per raised alert, so the monthly report and the
// operators see what was raised whatever the channels did. Blocking: runs
// on the pool for blocking work.
#pragma once

#include "core/alert.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

// Into the installed store; without one nothing is written or logged.
void write_alert_log(core::Alert alert);
// Title and message masked as logs mask them, bytes that are not UTF-8 each
// replaced by U+FFFD; a failure is logged at debug level and never reaches
// the caller.
void write_alert_log(InsightStore* store, const core::Alert& alert);

}  // namespace kelm::insight
