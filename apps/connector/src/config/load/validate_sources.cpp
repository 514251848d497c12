// Checks of the machine sources under `adapters` and of the streaming and
// database sources, each only when its section is present and enabled.
#include <fmt/format.h>

#include <algorithm>

#include "config/load/validate_steps.hpp"
#include "core/text.hpp"
#include "sources/ethernetip/ethernetip_checks.hpp"
#include "sources/modbus/modbus_checks.hpp"
#include "storage/pi_feature.hpp"

namespace kelm::config::validation {
namespace {

constexpr std::size_t kMaxFocasMacros = 64;
constexpr std::string_view kNatsIngestPrefix = "kelmdesk.ingest.";

template <class Section>
bool on(const std::optional<Section>& s) {
    return s && s->enabled;
}

Result<void> check_opcua(const OpcuaAdapterConfig& o) {
    if (o.endpoints.empty()) return fail("At least one OPC-UA endpoint required when enabled");
    for (const auto& e : o.endpoints) {
        if (e.id.empty()) return fail("OPC-UA endpoint id is required");
        if (e.endpoint.empty()) return fail(fmt::format("OPC-UA endpoint {} missing endpoint URL", e.id));
        if (e.nodes.empty()) return fail(fmt::format("OPC-UA endpoint {} has no nodes", e.id));
    }
    return OpcuaAdapterConfig::check_endpoints(o.endpoints);
}

Result<void> check_focas(const FocasConfig& f) {
    for (const auto& d : f.devices) {
        if (d.id.empty()) return fail("FOCAS device id is required");
        if (!d.simulator && core::is_blank(d.host)) {
            return fail(fmt::format("FOCAS device {} needs a host (or simulator: true)", d.id));
        }
        if (std::ranges::find(d.macros, 0U) != d.macros.end()) {
            return fail(fmt::format("FOCAS device {}: macro variable numbers start at 1", d.id));
        }
        if (d.macros.size() > kMaxFocasMacros) {
            return fail(fmt::format("FOCAS device {}: at most 64 macro variables per poll", d.id));
        }
    }
    return {};
}

Result<void> check_nats(const NatsConfig& n) {
    if (n.url.empty()) return fail("nats.url is required when nats enabled");
    if (n.devices.empty()) return fail("At least one NATS device required when enabled");
    for (const auto& d : n.devices) {
        if (d.id.empty()) return fail("NATS device id is required");
        if (d.subject.empty()) return fail(fmt::format("NATS device {} missing subject", d.id));
        if (!d.subject.starts_with(kNatsIngestPrefix)) {
            return fail(
                fmt::format("NATS device {} subject must be under kelmdesk.ingest.* (got '{}')", d.id, d.subject));
        }
    }
    return {};
}

template <class List>
bool any_empty_id(const List& list) {
    return std::ranges::any_of(list, [](const auto& entry) { return entry.id.empty(); });
}

}  // namespace

Result<void> check_machine_sources(const AppConfig& c) {
    const auto& a = c.adapters;
    // This build has no PI Web API client: an enabled PI section is refused.
    if (on(a.pi)) return fail(storage::pi_feature_error());
    if (on(a.modbus)) {
        if (auto r = sources::modbus::check_modbus_section(*a.modbus); !r) return r;
    }
    if (on(a.ethernetip)) {
        if (auto r = sources::ethernetip::check_ethernetip_section(*a.ethernetip); !r) return r;
    }
    if (on(a.opcua)) {
        if (auto r = check_opcua(*a.opcua); !r) return r;
    }
    if (on(a.http) && any_empty_id(a.http->sources)) return fail("HTTP source id is required");
    if (on(a.focas)) {
        if (auto r = check_focas(*a.focas); !r) return r;
    }
    if (on(a.mtconnect) && any_empty_id(a.mtconnect->devices)) return fail("MTConnect device id is required");
    return {};
}

Result<void> check_stream_sources(const AppConfig& c) {
    if (on(c.mqtt) && any_empty_id(c.mqtt->sources)) return fail("MQTT source id is required");
    if (on(c.clickhouse) && any_empty_id(c.clickhouse->sources)) return fail("ClickHouse source id is required");
    if (on(c.postgres) && any_empty_id(c.postgres->sources)) return fail("PostgreSQL source id is required");
    if (on(c.nats)) {
        if (auto r = check_nats(*c.nats); !r) return r;
    }
    return {};
}

}  // namespace kelm::config::validation
