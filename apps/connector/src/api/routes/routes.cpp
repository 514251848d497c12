#include "api/routes/routes.hpp"

#include "api/routes/alerts.hpp"
#include "api/routes/approvals.hpp"
#include "api/routes/apps.hpp"
#include "api/routes/assurance.hpp"
#include "api/routes/audit.hpp"
#include "api/routes/backfill.hpp"
#include "api/routes/cases.hpp"
#include "api/routes/reconcile.hpp"
#include "api/routes/collab.hpp"
#include "api/routes/connectors.hpp"
#include "api/routes/config_view.hpp"
#include "api/routes/push_client.hpp"
#include "api/routes/devices.hpp"
#include "api/routes/discovery.hpp"
#include "api/routes/events.hpp"
#include "api/routes/examples.hpp"
#include "api/routes/pipeline_dead_letters.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/health.hpp"
#include "api/routes/history.hpp"
#include "api/routes/hooks.hpp"
#include "api/routes/ingest.hpp"
#include "api/routes/insight.hpp"
#include "api/routes/lookups.hpp"
#include "api/routes/metrics.hpp"
#include "api/routes/mock.hpp"
#include "api/routes/packages.hpp"
#include "api/routes/printers.hpp"
#include "api/routes/promotions.hpp"
#include "api/routes/route_mount.hpp"
#include "api/routes/schedules.hpp"
#include "api/routes/script.hpp"
#include "api/routes/secrets.hpp"
#include "api/routes/siem.hpp"
#include "api/routes/signin.hpp"
#include "api/routes/sources.hpp"
#include "api/routes/tokens.hpp"
#include "api/routes/traces.hpp"
#include "api/routes/users.hpp"
#include "api/routes/versions.hpp"

namespace kelm::api::routes {

std::shared_ptr<Router> build_router(RouterOptions options) {
    auto router = std::make_shared<Router>(std::move(options));
    RouteMount mount(*router);
    mount_health_routes(mount);
    mount_metrics_routes(mount);
    mount_secrets_routes(mount);
    mount_history_routes(mount);
    mount_backfill_routes(mount);
    mount_push_client_routes(mount);
    mount_hooks_routes(mount);
    mount_ingest_routes(mount);
    mount_pipeline_dead_letter_routes(mount);
    mount_schedules_routes(mount);
    mount_flow_routes(mount);
    mount_users_routes(mount);
    mount_tokens_routes(mount);
    mount_audit_routes(mount);
    mount_signin_routes(mount);
    mount_script_routes(mount);
    mount_versions_routes(mount);
    mount_promotions_routes(mount);
    mount_collab_routes(mount);
    mount_connectors_routes(mount);
    mount_config_view_routes(mount);
    mount_devices_routes(mount);
    mount_discovery_routes(mount);
    mount_sources_routes(mount);
    mount_traces_routes(mount);
    mount_events_routes(mount);
    mount_lookups_routes(mount);
    mount_apps_routes(mount);
    mount_packages_routes(mount);
    mount_printers_routes(mount);
    mount_assurance_routes(mount);
    mount_approvals_routes(mount);
    mount_cases_routes(mount);
    mount_reconcile_routes(mount);
    mount_examples_routes(mount);
    mount_mock_routes(mount);
    mount_alerts_routes(mount);
    mount_siem_routes(mount);
    mount_insight_routes(mount);
    mount.check_complete();
    return router;
}

}  // namespace kelm::api::routes
