#include "api/routes/alerts.hpp"

#include "alerts/channel_check.hpp"
#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"

namespace kelm::api::routes {

ApiReply AlertsApi::test() {
    return ApiReply{200, alerts::test_alert_reply(alerts::send_test_alert())};
}

void mount_alerts_routes(RouteMount& mount) {
    // Each channel may take its own time limit (HTTP and SMTP): on the pool
    // for calls to peers.
    mount.on("POST", "/api/obs/test", [](RouteCall& call, ReplyFn done) {
        answer_on_pool(call.state, [] { return to_response(AlertsApi::test()); }, std::move(done));
    });
}

}  // namespace kelm::api::routes
