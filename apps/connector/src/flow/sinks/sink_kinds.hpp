// The sink families a sink node's names select. Each family has a few
// accepted names; the table in sink_kinds.cpp is the one place they are
// listed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::sinks {

// In the order the families are always listed.
enum class SinkKind : std::uint8_t { hub, push, nats, mqtt, storage, clickhouse, postgres };

inline constexpr std::size_t kSinkKindCount = 7;

// The set of families named, in the order of SinkKind.
class SinkKinds {
public:
    bool has(SinkKind kind) const { return (bits_ & bit(kind)) != 0; }
    void set(SinkKind kind) { bits_ |= bit(kind); }
    void reset(SinkKind kind) { bits_ &= static_cast<std::uint8_t>(~bit(kind)); }
    bool empty() const { return bits_ == 0; }
    // The first family set, in SinkKind order.
    std::optional<SinkKind> first() const;
    bool operator==(const SinkKinds&) const = default;

private:
    static std::uint8_t bit(SinkKind kind) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind)); }
    std::uint8_t bits_ = 0;
};

// "hub", "push", ... as the families are named in settings and messages.
std::string_view sink_kind_word(SinkKind kind);

// The words of the families set, in family order (not the order named).
std::vector<std::string> sink_target_kind(const SinkKinds& kinds);

// The family a name selects once trimmed and lower-cased: "hub"/"ws"/
// "websocket", "push"/"http"/"webhook", "nats"/"jetstream", "mqtt",
// "storage"/"sqlite"/"db", "clickhouse"/"ch",
// "postgres"/"postgresql"/"pg"/"timescale"; none for any other name.
std::optional<SinkKind> sink_kind_of(std::string_view name);

// The families `names` select. An unknown name sets nothing and logs at warn
// "Unknown sink '{}' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)".
SinkKinds sink_kind_flags(std::span<const std::string> names);

}  // namespace kelm::sinks
