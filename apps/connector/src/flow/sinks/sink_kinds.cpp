// The sink name table.
#include "flow/sinks/sink_kinds.hpp"

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/text.hpp"

namespace kelm::sinks {

namespace {

// Names must be in lower case, as the lookup compares them with a lower-cased key.
struct SinkAlias {
    std::string_view name;
    SinkKind kind;
};

// Every accepted name of every family.
constexpr std::array<SinkAlias, 18> kSinkAliases = {{
    {"hub", SinkKind::hub},
    {"ws", SinkKind::hub},
    {"websocket", SinkKind::hub},
    {"push", SinkKind::push},
    {"http", SinkKind::push},
    {"webhook", SinkKind::push},
    {"nats", SinkKind::nats},
    {"jetstream", SinkKind::nats},
    {"mqtt", SinkKind::mqtt},
    {"storage", SinkKind::storage},
    {"sqlite", SinkKind::storage},
    {"db", SinkKind::storage},
    {"clickhouse", SinkKind::clickhouse},
    {"ch", SinkKind::clickhouse},
    {"postgres", SinkKind::postgres},
    {"postgresql", SinkKind::postgres},
    {"timescale", SinkKind::postgres},
    {"pg", SinkKind::postgres},
}};

// Unknown names are findings about a flow: they go to the flow model's target.
constexpr std::array<std::string_view, kSinkKindCount> kWords = {"hub", "push", "nats", "mqtt", "storage", "clickhouse", "postgres"};

}  // namespace

// Casting the index to a family relies on the enumerators counting up from 0 in the same order as
// kWords. With mqtt and nats set, nats is returned.
std::optional<SinkKind> SinkKinds::first() const {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (has(static_cast<SinkKind>(i))) return static_cast<SinkKind>(i);
    }
    return std::nullopt;
}

// Indexes without a range check, so a new family needs its word at the matching position in kWords
// and a larger kSinkKindCount.
std::string_view sink_kind_word(SinkKind kind) {
    return kWords[static_cast<std::size_t>(kind)];
}

// Naming postgres before hub still gives "hub", "postgres". An empty set gives an empty list.
std::vector<std::string> sink_target_kind(const SinkKinds& kinds) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < kWords.size(); ++i)
        if (kinds.has(static_cast<SinkKind>(i))) words.emplace_back(kWords[i]);
    return words;
}

std::optional<SinkKind> sink_kind_of(std::string_view name) {
    // " WS " becomes "ws" and selects hub. The whole name must match, so "ws2" selects nothing.
    const std::string key = core::ascii_lower(core::trim_unicode(name));
    for (const auto& alias : kSinkAliases) {
        if (alias.name == key) return alias.kind;
    }
    return std::nullopt;
}

// Several names of one family set the same bit, so "ws" and "hub" together select hub once.
SinkKinds sink_kind_flags(std::span<const std::string> names) {
    SinkKinds out;
    for (const auto& name : names) {
        if (auto kind = sink_kind_of(name)) {
            out.set(*kind);
        } else {
            // The loop goes on after an unknown name, so the valid ones still count; if none is
            // known, the result is an empty set. The name is logged as it was looked up, trimmed
            // and lower-cased.
            core::module_logger("kelm_loom::pipeline")
                ->warn("Unknown sink '{}' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)",
                       core::ascii_lower(core::trim_unicode(name)));
        }
    }
    return out;
}

}  // namespace kelm::sinks
