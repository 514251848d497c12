/*
 * Turns a stored row into the JSON record callers see, and supplies the names, ids and time texts
 * that go with it. from_row parses the data, then writes the six system members, passing both
 * timestamps through record_time_text. The functions keep no changing state; the static values are
 * constants.
 */
#include "apps/records/record_fields.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/system_random.hpp"

namespace kelm::apps::records {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSystemColumns{{
    {"_id", "id"},
    {"_rev", "rev"},
    {"_created_at", "created_ms"},
    {"_updated_at", "updated_ms"},
    {"_created_by", "created_by"},
    {"_updated_by", "updated_by"},
}};

constexpr std::int64_t kMsPerDay = 86'400'000;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The view points at a string literal, so it stays good after the call.
std::optional<std::string_view> system_field_column(std::string_view field) {
    for (const auto& [name, column] : kSystemColumns)
        if (name == field) return column;
    return std::nullopt;
}

// The length is in bytes. Bytes of a non-ASCII letter fail the character test, so "café" is
// refused.
bool is_valid_record_field_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (name.front() >= '0' && name.front() <= '9') return false;
    for (const char c : name)
        if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

std::string new_record_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string bytes = core::system_random_bytes(12);
    std::string id;
    id.reserve(24);
    for (const char b : bytes) {
        // char may be signed, and a byte such as 0xAB would then shift to a negative index.
        // Unsigned, it gives 10 and 11, so "ab".
        const auto v = static_cast<unsigned char>(b);
        id += kHex[v >> 4];
        id += kHex[v & 0xF];
    }
    return id;
}

// kFirst is included and kEnd is not: the last millisecond of 9999 is written and the next gives
// "". The check comes before the conversion, so extreme values are not formatted.
std::string record_time_text(std::int64_t ms) {
    static const std::int64_t kFirst = core::days_from_civil({0, 1, 1}) * kMsPerDay;
    static const std::int64_t kEnd = core::days_from_civil({10000, 1, 1}) * kMsPerDay;
    if (ms < kFirst || ms >= kEnd) return {};
    return core::format_rfc3339_millis(core::Instant::from_unix_millis(ms));
}

nlohmann::json AppRecord::from_row(std::string_view id, std::string_view data, std::int64_t rev,
                                   std::int64_t created_ms, std::int64_t updated_ms, std::string_view created_by,
                                   std::string_view updated_by) {
    // The store's own column: data as deep as a request may carry, built
    // into a record by an action's template, can sit past the outside bound.
    auto parsed = core::parse_stored_json_text(data);
    // Anything but an object becomes an empty one, because assigning a named member to a list or
    // number would throw.
    nlohmann::json record = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
    // operator[] replaces a member already there, so these lines must follow the parse for the
    // row's columns to win over the data.
    record["_id"] = std::string(id);
    record["_rev"] = rev;
    record["_created_at"] = record_time_text(created_ms);
    record["_updated_at"] = record_time_text(updated_ms);
    record["_created_by"] = std::string(created_by);
    record["_updated_by"] = std::string(updated_by);
    return record;
}

}  // namespace kelm::apps::records
