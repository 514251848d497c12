#include "config/load/load_steps.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/load/state_dir.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"

namespace kelm::config {
namespace {

Result<void> normalise_window_end(std::optional<std::string>& value, std::string_view field) {
    if (!value) return {};
    if (core::is_blank(*value)) {
        value.reset();
        return {};
    }
    std::string text(core::trim_unicode(*value));
    // A blank may stand between the date and the time of day.
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    auto instant = core::parse_rfc3339_strict(text);
    if (!instant) {
        return fail(fmt::format("connector.backfill.{} is not an RFC 3339 timestamp ('{}'): {}", field, *value,
                                instant.error().message));
    }
    std::string utc = core::format_rfc3339_millis(*instant);
    // A time whose UTC year leaves 0000..9999 (9999-12-31T23:59-01:00) is
    // written with a sign: no RFC 3339 text, and out of the text order the
    // window's check and the replay's reads rely on.
    if (utc.starts_with('+') || utc.starts_with('-'))
        return fail(fmt::format("connector.backfill.{} is not an RFC 3339 timestamp ('{}'): input is out of range",
                                field, *value));
    value = std::move(utc);
    return {};
}

}  // namespace

bool migrate_legacy_transform_script(AppConfig& config) {
    if (!config.transform) return false;
    pipeline::TransformConfig& transform = *config.transform;
    if (transform.default_route || (!transform.script && !transform.script_inline)) return false;
    pipeline::RouteConfig route;
    route.script = std::exchange(transform.script, std::nullopt);
    route.script_inline = std::exchange(transform.script_inline, std::nullopt);
    transform.default_route = std::move(route);
    core::module_logger("kelm_loom::config")->info("Migrating legacy transform.script → transform.default");
    return true;
}

Result<void> normalise_backfill_window(connector::ConnectorConfig& connector) {
    if (!connector.backfill) return {};
    sinks::push::BackfillConfig& window = *connector.backfill;
    if (auto r = normalise_window_end(window.start, "start"); !r) return r;
    if (auto r = normalise_window_end(window.end, "end"); !r) return r;
    // Both are now in one fixed-width UTC form, so text order is time order.
    if (window.start && window.end && *window.start > *window.end) {
        return fail("connector.backfill.start must not be after end");
    }
    return {};
}

void apply_env_overrides(connector::ConnectorConfig& connector) {
    if (auto bind = env_override("KELM_BIND_ADDR")) connector.bind_addr = std::move(*bind);
    if (auto token = env_override("KELM_API_TOKEN")) connector.api_token = std::move(*token);
}

}  // namespace kelm::config
