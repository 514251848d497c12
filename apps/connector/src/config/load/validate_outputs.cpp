// Checks of what the service feeds and serves: printers, transform routes
// and the sinks they name, and the OPC UA server's exposure.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <set>

#include "config/load/validate_steps.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "opcua_server/server_checks.hpp"
#include "printer/drivers/printer_driver_factory.hpp"

namespace kelm::config::validation {
namespace {

// Refuses printers, transform routes and OPC UA server settings that the service could not use,
// stopping at the first step that fails. Each public check takes the whole configuration, reads
// its own section and returns an error whose text names the setting. Sink lists of the default
// route and of the sources share one helper, so both accept the same names.
bool is_sink_name(std::string_view name) {
    static constexpr std::array<std::string_view, 18> names = {
        "hub",       "push",      "http",   "nats",      "mqtt",       "storage", "webhook", "postgres", "clickhouse",
        "websocket", "jetstream", "sqlite", "timescale", "postgresql", "ws",      "db",      "ch",       "pg"};
    // Trimmed and lowered before the search, so ' Push ' and 'CH' are known names.
    const std::string word = core::ascii_lower(core::trim_unicode(name));
    return std::ranges::find(names, word) != names.end();
}

bool has_text(const std::optional<std::string>& s) {
    return s && !s->empty();
}

template <class Route>
bool carries_script(const Route& r) {
    return has_text(r.script) || has_text(r.script_inline);
}

// Collects every unknown name before failing, quoted as written, so that blanks show: [" kafka",
// "s3"]. An empty list passes.
Result<void> check_sink_list(std::string_view label, const std::vector<std::string>& sinks) {
    std::vector<std::string> unknown;
    for (const auto& s : sinks) {
        if (!is_sink_name(s)) unknown.push_back(fmt::format("\"{}\"", s));
    }
    if (unknown.empty()) return {};
    return fail(
        fmt::format("{}.sinks has unknown sink name(s) [{}] (expected hub/push/nats/mqtt/storage/clickhouse/postgres)",
                    label, fmt::join(unknown, ", ")));
}

}  // namespace

Result<void> check_printers(const AppConfig& c) {
    // Holds views into `c`, so the loop must bind by reference; views of copied printers would
    // dangle.
    std::set<std::string_view> ids;
    for (const auto& p : c.printers) {
        if (auto r = printer::drivers::validate_printer_definition(p); !r) {
            return fail(fmt::format("printers: {}", r.error().message));
        }
        if (!ids.insert(p.id).second) return fail(fmt::format("printers: duplicate printer id '{}'", p.id));
    }
    return {};
}

Result<void> check_transform(const AppConfig& c) {
    if (!c.transform) return {};
    const auto& t = *c.transform;
    if (t.enabled) {
        // An empty script counts as none, on the default route as on a source.
        const bool any_script = (t.default_route && carries_script(*t.default_route)) ||
                                std::ranges::any_of(t.sources, [](const auto& s) { return carries_script(s); });
        if (!any_script)
            core::module_logger("kelm_loom::config")
                ->info("transform enabled with no scripts — all records pass through untouched");
    }
    // The three accepted words are ASCII and no other character lowers to
    // ASCII letters in them, so ASCII lowering decides as full lowering.
    const std::string on_error = core::ascii_lower(t.on_error);
    // This and the sink checks below also apply while transform is disabled. An empty value is
    // accepted.
    if (!on_error.empty() && on_error != "passthrough" && on_error != "drop" && on_error != "fail") {
        return fail(fmt::format("transform.on_error must be passthrough|drop|fail (got '{}')", t.on_error));
    }
    if (t.default_route && t.default_route->sinks) {
        if (auto r = check_sink_list("transform.default", *t.default_route->sinks); !r) return r;
    }
    for (const auto& s : t.sources) {
        // A source without a sink list is skipped, which differs from an empty list only in name:
        // both pass.
        if (!s.sinks) continue;
        if (auto r = check_sink_list(fmt::format("transform.sources[{}]", s.key), *s.sinks); !r) return r;
    }
    return {};
}

Result<void> check_opcua_server(const AppConfig& c) {
    return opcua_server::check_opcua_server_config(c.opcua_server);
}

}  // namespace kelm::config::validation
