// The record-level steps of a configuration load that run after reading:
// moving the legacy transform script, normalising the backfill window and
// applying the environment overrides.
#pragma once

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config {

// Moves `transform.script` / `transform.script_inline` into a new
// `transform.default` when the section has no `default`; true when it moved
// something (and logged that it did).
bool migrate_legacy_transform_script(AppConfig& config);

// Blank window ends become unset; the others are read as RFC 3339 and
// rewritten as UTC with milliseconds; a start after the end is refused.
Result<void> normalise_backfill_window(connector::ConnectorConfig& connector);

// KELM_BIND_ADDR and KELM_API_TOKEN, when set, valid UTF-8 and not blank,
// replace `connector.bind_addr` and `connector.api_token` as written.
void apply_env_overrides(connector::ConnectorConfig& connector);

}  // namespace kelm::config
