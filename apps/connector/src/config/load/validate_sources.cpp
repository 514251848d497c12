// Checks of the machine sources under `adapters` and of the streaming and
// database sources, each only when its section is present and enabled.
#include <fmt/format.h>

#include <algorithm>

#include "config/load/validate_steps.hpp"
#include "core/text.hpp"
#include "sources/ethernetip/ethernetip_checks.hpp"
#include "sources/focas/focas_checks.hpp"
#include "sources/modbus/modbus_checks.hpp"
#include "sources/opcua/opcua_checks.hpp"
#include "sources/pi/pi_feature.hpp"

namespace kelm::config::validation {
namespace {

constexpr std::string_view kNatsIngestPrefix = "kelmdesk.ingest.";

template <class Section>
bool on(const std::optional<Section>& s) {
    return s && s->enabled;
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
    if (on(a.pi)) return fail(sources::pi::pi_feature_error());
    if (on(a.modbus)) {
        if (auto r = sources::modbus::check_modbus_section(*a.modbus); !r) return r;
    }
    if (on(a.ethernetip)) {
        if (auto r = sources::ethernetip::check_ethernetip_section(*a.ethernetip); !r) return r;
    }
    if (on(a.opcua)) {
        if (auto r = sources::opcua::check_opcua_section(*a.opcua); !r) return r;
    }
    if (on(a.http) && any_empty_id(a.http->sources)) return fail("HTTP source id is required");
    if (on(a.focas)) {
        if (auto r = sources::focas::check_focas_section(*a.focas); !r) return r;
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
