// Checks of the machine sources under `adapters` and of the streaming and
// database sources, each only when its section is present and enabled.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "config/load/validate_steps.hpp"
#include "core/text.hpp"
#include "sources/kinds/source_kinds.hpp"
#include "sources/pi/pi_feature.hpp"

namespace kelm::config::validation {
namespace {

template <class Section>
bool on(const std::optional<Section>& s) {
    return s && s->enabled;
}

// What every device subject must lie under: the ingest subject's tokens
// before its first wildcard token, with the dot before it ("kelmdesk.ingest."
// for "kelmdesk.ingest.>"); the whole subject when it has no wildcard, which
// a device subject must then equal. The stream and consumers take only the
// ingest subject, so a device outside it could never receive.
struct IngestScope {
    std::string prefix;
    bool wildcard = false;
};

IngestScope ingest_scope(std::string_view ingest_subject) {
    // No stream can be made for an empty subject; that is not the devices'.
    if (ingest_subject.empty()) return {"", true};
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = ingest_subject.find('.', start);
        const std::string_view token = ingest_subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (token == "*" || token == ">") return {std::string(ingest_subject.substr(0, start)), true};
        if (dot == std::string_view::npos) return {std::string(ingest_subject), false};
        start = dot + 1;
    }
}

Result<void> check_nats(const bus::NatsConfig& n) {
    const IngestScope scope = ingest_scope(n.ingest_subject);
    if (n.url.empty()) return fail("nats.url is required when nats enabled");
    if (n.devices.empty()) return fail("At least one NATS device required when enabled");
    for (const auto& d : n.devices) {
        if (d.id.empty()) return fail("NATS device id is required");
        if (d.subject.empty()) return fail(fmt::format("NATS device {} missing subject", d.id));
        const bool inside = scope.wildcard ? d.subject.starts_with(scope.prefix) : d.subject == scope.prefix;
        if (!inside) {
            return fail(fmt::format("NATS device {} subject must be under {}{} (got '{}')", d.id, scope.prefix,
                                    scope.wildcard ? "*" : "", d.subject));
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
    for (const auto& kind : sources::kinds::source_kinds()) {
        if (!kind.configured(a)) continue;
        if (auto r = kind.check(a); !r) return r;
    }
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
