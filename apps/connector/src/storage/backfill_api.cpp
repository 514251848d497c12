// The backfill progress and history device-list handlers.
#include "storage/backfill_api.hpp"

#include <nlohmann/json.hpp>

#include "storage/backfill.hpp"
#include "storage/telemetry_store.hpp"

namespace kelm::storage {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

api::ApiResult BackfillApi::status(const api::ApiRequest& /*request*/, const Backfill& backfill) {
    const BackfillStatus s = backfill.status().value_or(BackfillStatus{});
    nlohmann::json body = nlohmann::json::object();
    body["running"] = s.running;
    body["start"] = s.start;
    body["end"] = s.end;
    body["checkpoint"] = optional_text(s.checkpoint);
    body["replayed"] = s.replayed;
    body["error"] = optional_text(s.error);
    return api::ApiResult{200, std::move(body)};
}

api::ApiResult DataApi::history_devices(const api::ApiRequest& /*request*/, const TelemetryStore* store) {
    if (store == nullptr) return api::ApiResult{200, nlohmann::json{{"error", "Storage not configured"}}};
    auto ids = store->device_ids();
    if (!ids) return api::ApiResult{200, nlohmann::json{{"error", ids.error().message}}};
    return api::ApiResult{200, nlohmann::json{{"devices", *ids}}};
}

}  // namespace kelm::storage
