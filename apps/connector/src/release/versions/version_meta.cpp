/*
 * Turns a database row into a VersionMeta and a VersionMeta into the object shown in the history.
 * Columns are read by position, so the Column enum, kColumnNames and the select list
 * kVersionMetaColumns have to keep one common order. A wrong type in the main columns ends the
 * read with an error, while the source details and co-authors fall back to a lesser value. The
 * words for the version kind serve both the stored column and the JSON.
 */
#include "release/versions/version_meta.hpp"

#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_text_reader.hpp"

namespace kelm::release::versions {
namespace {

// Indexed by Column to name the column in type errors. A name too many does not compile, but one
// too few leaves an empty name at the end, so the count has to be changed together with the enum.
constexpr std::array<std::string_view, 14> kColumnNames = {
    "number", "deployed_at_ms", "actor",       "message",    "kind",           "hash",         "nodes",
    "edges",  "rollback_of",    "source_name", "source_env", "source_version", "promotion_id", "co_authors"};

// Positions start at 0. kCoAuthors is 13, so a query that selects more columns after these finds
// them from 14 on.
enum Column : int {
    kNumber,
    kDeployedAt,
    kActor,
    kMessage,
    kKind,
    kHash,
    kNodes,
    kEdges,
    kRollbackOf,
    kSourceName,
    kSourceEnv,
    kSourceVersion,
    kPromotionId,
    kCoAuthors,
};

Error wrong_type(const db::Statement& row, int column) {
    return Error(db::column_type_error(row.type(column), column, kColumnNames[static_cast<std::size_t>(column)]));
}

// The stored type is checked first because a SQLite column can hold a value of another type than
// declared, and SQLite's own integer read would turn text such as 'soon' into 0. NULL fails here
// as well.
Result<std::int64_t> required_int(const db::Statement& row, int column) {
    if (row.type(column) != db::ColumnType::integer) return fail(wrong_type(row, column));
    return row.int64(column);
}

// NULL is a successful read without a value; a value of another type is still an error.
Result<std::optional<std::int64_t>> optional_int(const db::Statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    return required_int(row, column);
}

Result<std::string> required_text(const db::Statement& row, int column) {
    if (row.type(column) != db::ColumnType::text) return fail(wrong_type(row, column));
    return row.text(column);
}

// A plain cast would turn -1 into 18446744073709551615.
std::uint64_t not_below_zero(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Optional metadata degrades instead of failing the read.
std::optional<std::int64_t> lenient_int(const db::Statement& row, int column) {
    if (row.type(column) != db::ColumnType::integer) return std::nullopt;
    return row.int64(column);
}

// The list is taken whole or not at all: ["x",2] gives no names rather than just x. NULL, text
// that does not parse and JSON other than an array give an empty list too.
std::vector<std::string> co_authors_of(const db::Statement& row) {
    if (row.type(kCoAuthors) != db::ColumnType::text) return {};
    auto parsed = core::parse_json_text(row.text(kCoAuthors));
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> names;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return {};
        names.push_back(element.get<std::string>());
    }
    return names;
}

std::string deployed_at_text(std::int64_t unix_ms) {
    const auto instant = core::Instant::from_unix_millis(unix_ms);
    const auto seconds = instant.seconds;
    // Integer division rounds toward zero, so a time before 1970 that is not exactly midnight
    // needs one day less. Second -2 gives 0 - 1 = day -1, which is 1969-12-31; second -86400 has
    // no remainder and is day -1 without the correction.
    const std::int64_t days = seconds / 86'400 - (seconds % 86'400 < 0 ? 1 : 0);
    const core::CivilDate date = core::civil_from_days(days);
    if (date.year < 0 || date.year > 9999) return {};
    return core::format_rfc3339_seconds(instant);
}

}  // namespace

std::string_view version_kind_word(VersionKind kind) {
    switch (kind) {
        case VersionKind::rollback: return "rollback";
        case VersionKind::promotion: return "promotion";
        case VersionKind::import_: return "import";
        case VersionKind::baseline: return "baseline";
        // Leaves the switch for the shared return below, which also answers for a value outside
        // the enum. With no default label, compilers can warn when a new kind is not handled.
        case VersionKind::deploy: break;
    }
    return "deploy";
}

VersionKind version_kind_from_word(std::string_view word) {
    // Compares against the words of version_kind_word, so the spelling is kept in one place.
    // Deploy is left out because it is the fallback; a new kind missing from this list would be
    // read back as a deploy.
    for (const auto kind : {VersionKind::rollback, VersionKind::promotion, VersionKind::import_, VersionKind::baseline})
        if (version_kind_word(kind) == word) return kind;
    return VersionKind::deploy;
}

Result<VersionMeta> VersionMeta::from_row(const db::Statement& row) {
    VersionMeta meta;
    auto number = required_int(row, kNumber);
    if (!number) return fail(std::move(number.error()));
    meta.number = not_below_zero(*number);
    auto deployed_at = required_int(row, kDeployedAt);
    if (!deployed_at) return fail(std::move(deployed_at.error()));
    meta.deployed_at_ms = *deployed_at;
    auto actor = required_text(row, kActor);
    if (!actor) return fail(std::move(actor.error()));
    meta.actor = std::move(*actor);
    // A missing message is fine, but a message that is not text fails the read.
    if (!row.is_null(kMessage)) {
        auto message = required_text(row, kMessage);
        if (!message) return fail(std::move(message.error()));
        meta.message = std::move(*message);
    }
    auto kind = required_text(row, kKind);
    if (!kind) return fail(std::move(kind.error()));
    meta.kind = version_kind_from_word(*kind);
    auto hash = required_text(row, kHash);
    if (!hash) return fail(std::move(hash.error()));
    meta.hash = std::move(*hash);
    auto nodes = required_int(row, kNodes);
    if (!nodes) return fail(std::move(nodes.error()));
    meta.nodes = not_below_zero(*nodes);
    auto edges = required_int(row, kEdges);
    if (!edges) return fail(std::move(edges.error()));
    meta.edges = not_below_zero(*edges);
    auto rollback_of = optional_int(row, kRollbackOf);
    if (!rollback_of) return fail(std::move(rollback_of.error()));
    if (*rollback_of) meta.rollback_of = not_below_zero(**rollback_of);

    // The name alone decides whether there is a source. Without it, an environment, version or
    // promotion id in the row is ignored.
    if (row.type(kSourceName) == db::ColumnType::text) {
        VersionSource source;
        source.name = row.text(kSourceName);
        if (row.type(kSourceEnv) == db::ColumnType::text) source.environment = row.text(kSourceEnv);
        const auto version = lenient_int(row, kSourceVersion);
        // NULL, a wrong type and numbers below 1 all become 0.
        source.version = version && *version >= 1 ? static_cast<std::uint64_t>(*version) : 0;
        source.promotion_id = lenient_int(row, kPromotionId);
        meta.source = std::move(source);
    }
    meta.co_authors = co_authors_of(row);
    return meta;
}

// The order of these assignments does not show in the output, since nlohmann::json keeps object
// keys sorted by default.
nlohmann::json VersionMeta::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["number"] = number;
    out["deployed_at"] = deployed_at_text(deployed_at_ms);
    out["deployed_at_ms"] = deployed_at_ms;
    out["actor"] = actor;
    out["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
    out["kind"] = version_kind_word(kind);
    out["hash"] = hash;
    out["nodes"] = nodes;
    out["edges"] = edges;
    out["rollback_of"] = rollback_of ? nlohmann::json(*rollback_of) : nlohmann::json(nullptr);
    if (source) {
        nlohmann::json from = nlohmann::json::object();
        from["name"] = source->name;
        from["environment"] = source->environment;
        from["version"] = source->version;
        // Left out when absent, whereas message, rollback_of and source are written as null.
        if (source->promotion_id) from["promotion_id"] = *source->promotion_id;
        out["source"] = std::move(from);
    } else {
        out["source"] = nullptr;
    }
    out["co_authors"] = co_authors;
    return out;
}

}  // namespace kelm::release::versions
