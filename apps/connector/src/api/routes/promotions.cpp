#include "api/routes/promotions.hpp"

#include <span>

#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"
#include "core/base64.hpp"
#include "release/environment_info.hpp"
#include "release/promotion/approver_role.hpp"
#include "release/promotion/signing_key.hpp"

namespace kelm::api::routes {

nlohmann::json PromotionsApi::settings(const pipeline::ReleaseSettings& settings) {
    const auto& promotion = settings.promotion;
    nlohmann::json public_key = nullptr;
    // A missing or broken key is no fault here; sending reports why.
    if (auto key = release::promotion::instance_signing_key(settings.data_dir, promotion.key_file))
        public_key = core::base64_encode(std::span<const std::uint8_t>(key->public_key));
    nlohmann::json targets = nlohmann::json::array();
    for (const auto& target : promotion.targets) {
        targets.push_back({{"environment", target.environment ? nlohmann::json(*target.environment) : nullptr},
                           {"name", target.name},
                           {"url", target.url}});
    }
    nlohmann::json trusted = nlohmann::json::array();
    for (const auto& source : promotion.trusted_sources) trusted.push_back(source.name);
    const bool ready = public_key.is_string();
    return nlohmann::json{
        {"approver_role", release::promotion::parse_approver_role(promotion.approver_role).as_str()},
        {"environment", release::environment_info(settings.environment)},
        {"public_key", std::move(public_key)},
        {"signing_ready", ready},
        {"targets", std::move(targets)},
        {"trusted_sources", std::move(trusted)},
    };
}

ApiReply PromotionsApi::get_promotion_settings(const ApiState& state) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    return ApiReply{200, settings((*release)->settings())};
}

void mount_promotions_routes(RouteMount& mount) {
    // Blocking: the key file is read on each call.
    mount.on("GET", "/api/promotion",
             [](RouteCall& call) { return to_response(PromotionsApi::get_promotion_settings(call.state)); });
}

}  // namespace kelm::api::routes
