// The HTTP listener's service: the API router with the access settings of
// the configuration, the runtime's stores and a pool for blocking work.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "api/health_source.hpp"
#include "api/router.hpp"
#include "config/app_config.hpp"
#include "core/blocking_pool.hpp"
#include "iam/store/identity_stores.hpp"
#include "startup/runtime_phase.hpp"

namespace kelm::startup {

// The health, readiness, status and report reads over the runtime, the push
// client, the bus and database sinks, the engine's counters and the OPC UA
// server.
std::shared_ptr<api::HealthSource> build_health_source(const RuntimeParts& parts);

// `api_token` is the token in force (configured or generated on first run);
// `oidc` is set when single sign-on is configured; `access_lane` runs the
// caller checks and audit rows, `refresh_lane` the checks that wait for the
// provider to renew a session (one thread). `blocking` must outlive the
// router's last request; the lanes and `peer_calls` are held weakly and may
// end first. The routes whose work waits
// on a peer (sign-in with the provider, a promotion's send, the package
// catalogue, the alert and SIEM test sends) run it on `peer_calls`.
std::shared_ptr<api::Router> build_api_router(const config::AppConfig& cfg, const std::string& api_token,
                                              iam::IdentityStores identity, std::shared_ptr<iam::OidcClient> oidc,
                                              const RuntimeParts& parts, boost::asio::thread_pool& blocking,
                                              std::weak_ptr<core::BlockingPool> access_lane,
                                              std::weak_ptr<core::BlockingPool> refresh_lane,
                                              std::weak_ptr<core::BlockingPool> peer_calls);

}  // namespace kelm::startup
