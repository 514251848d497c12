#include "api/routes/siem.hpp"

#include "api/routes/route_mount.hpp"
#include "api/http_util.hpp"
#include "siem/siem_service.hpp"

namespace kelm::api::routes {

ApiReply SiemApi::status() {
    return ApiReply{200, siem::siem_status(siem::installed_siem_exporter())};
}

ApiReply SiemApi::test() {
    return ApiReply{200, siem::siem_test_reply(siem::siem_send_test(siem::installed_siem_exporter()))};
}

void mount_siem_routes(RouteMount& mount) {
    mount.on("GET", "/api/siem/status", [](RouteCall&) { return to_response(SiemApi::status()); });
    // Each sink's send may take its own time limit (15 s per HTTP request):
    // on the pool for calls to peers.
    mount.on("POST", "/api/siem/test", [](RouteCall& call, ReplyFn done) {
        answer_on_pool(call.state, [] { return to_response(SiemApi::test()); }, std::move(done));
    });
}

}  // namespace kelm::api::routes
