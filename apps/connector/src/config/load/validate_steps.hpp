// The groups of cross-section checks, in the order the validation runs
// them. Private to this folder: callers use AppConfig::validate.
#pragma once

#include <string_view>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config::validation {

Result<void> check_connector_basics(const AppConfig& c);
Result<void> check_push_endpoint(const AppConfig& c);
Result<void> check_push_headers(const AppConfig& c);
Result<void> check_api_listener(const AppConfig& c);
Result<void> check_oidc(const AppConfig& c);
Result<void> check_trusted_proxies(const AppConfig& c);
Result<void> check_environment(const AppConfig& c);
Result<void> check_versions_and_vars(const AppConfig& c);
Result<void> check_promotion(const AppConfig& c);
Result<void> check_git(const AppConfig& c);
Result<void> check_finance(const AppConfig& c);
Result<void> check_packages(const AppConfig& c);
Result<void> check_delivery(const AppConfig& c);
Result<void> check_alerts(const AppConfig& c);
Result<void> check_insight(const AppConfig& c);
Result<void> check_assurance(const AppConfig& c);
Result<void> check_machine_sources(const AppConfig& c);
Result<void> check_stream_sources(const AppConfig& c);
Result<void> check_printers(const AppConfig& c);
Result<void> check_transform(const AppConfig& c);
Result<void> check_ha(const AppConfig& c);
Result<void> check_opcua_server(const AppConfig& c);

// The lease store an enabled `ha` section ends up with, from the `nats` and
// `postgres` sections; fails when `ha` is absent or off.
Result<ha::LeaseBackend> ha_lease_backend(const AppConfig& c);

// A name of the IANA time-zone database, looked up as written.
bool is_iana_zone(std::string_view name);

}  // namespace kelm::config::validation
