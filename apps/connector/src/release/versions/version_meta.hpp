// One recorded flow version without its documents: who deployed it, when,
// how it came about and its content hash, as the version store keeps it and
// the version history shows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/record_field.hpp"
#include "db/statement.hpp"

namespace kelm::release::versions {

// How a version came about; stored as its word.
enum class VersionKind : std::uint8_t { deploy, rollback, promotion, import_, baseline };

// "deploy", "rollback", "promotion", "import" or "baseline".
std::string_view version_kind_word(VersionKind kind);
// Any other word is a deploy.
VersionKind version_kind_from_word(std::string_view word);

// Where a promoted version came from.
struct VersionSource {
    std::string name;
    std::string environment;
    std::uint64_t version = 0;
    // The promotion request on this instance, when there is one.
    std::optional<std::int64_t> promotion_id;
    bool operator==(const VersionSource&) const = default;
};

// The columns every metadata read selects, in this order.
inline constexpr std::string_view kVersionMetaColumns =
    "number, deployed_at_ms, actor, message, kind, hash, nodes, edges, rollback_of, source_name, source_env, "
    "source_version, promotion_id, co_authors";

struct VersionMeta {
    std::uint64_t number = 0;
    std::int64_t deployed_at_ms = 0;  // Unix milliseconds, UTC
    std::string actor;
    std::optional<std::string> message;
    VersionKind kind = VersionKind::deploy;
    std::string hash;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    // For a rollback, the version rolled back to.
    std::optional<std::uint64_t> rollback_of;
    // Only for a promoted version.
    std::optional<VersionSource> source;
    // Everyone besides the actor who changed the shared draft since the
    // previous version.
    std::vector<std::string> co_authors;
    bool operator==(const VersionMeta&) const = default;

    // Reads the columns of kVersionMetaColumns from the statement's current
    // row. Optional columns that cannot be read degrade (no source, empty
    // environment, version 0, no promotion id, no co-authors); counts and
    // numbers below 0 read as 0; a required column of the wrong type fails
    // with the column type error.
    static Result<VersionMeta> from_row(const db::Statement& row);

    // The object of the version history, members in byte order of the keys:
    // `deployed_at` is the time in whole seconds ("YYYY-MM-DDTHH:MM:SSZ"), or
    // empty for a year outside 0000..9999; `source` is null without one and
    // has `promotion_id` only when there is one.
    nlohmann::json to_json() const;
};

}  // namespace kelm::release::versions
