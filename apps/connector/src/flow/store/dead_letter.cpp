/*
 * Words the errors of dead letters and shapes their documents for storage, comparison and the
 * audit trail. A correction first gets its hidden values back from restore_masked_values, then
 * stored_value turns it into the text to keep. For the audit, collect_value_paths flattens a
 * document into a map of paths, and single values pass through redact_record_fields and then
 * dead_letter_text. That order matters, since a secret cut short might no longer be recognised. No
 * state is kept between calls; the caller owns the map and the budget.
 */
#include "flow/store/dead_letter.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "privacy/masking.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::store {

namespace {

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, so counting the other bytes
// counts characters.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Gives at least one segment: "a.b" gives two, and an empty path gives a single empty one.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        segments.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return segments;
}

}  // namespace

int DeadLetterError::http_status() const {
    switch (kind) {
        case Kind::NotFound: return 404;
        case Kind::Conflict: return 409;
        case Kind::Invalid: return 422;
        case Kind::Internal: break;
    }
    return 500;
}

std::string DeadLetterError::message() const {
    switch (kind) {
        case Kind::NotFound: return "dead letter not found";
        case Kind::Conflict:
            if (worded) return detail;
            return fmt::format("dead letter is already {}; only open dead letters can be changed", detail);
        case Kind::Invalid:
        case Kind::Internal: break;
    }
    return detail;
}

std::string stored_value(const nlohmann::json& value) {
    std::string text = core::to_json_text(value);
    // The limit counts bytes of the compact text and is inclusive; a longer text is replaced whole
    // by a marker holding its size, never cut into broken JSON.
    if (text.size() <= kStoredValueMaxBytes) return text;
    return fmt::format(R"({{"bytes":{},"truncated":true}})", text.size());
}

bool is_truncated_marker(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != 2 || !value.contains("bytes")) return false;
    const auto truncated = value.find("truncated");
    return truncated != value.end() && truncated->is_boolean() && truncated->get<bool>();
}

std::string bounded_text(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        // Reached at the first byte of character 201, so the cut never splits a character and a
        // text of exactly 200 comes back unchanged.
        if (chars == kBoundedTextChars) return std::string(text.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(text);
}

nlohmann::json dead_letter_text(const nlohmann::json& value) {
    if (value.is_string()) return bounded_text(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object()) return bounded_text(core::to_json_text(value));
    return value;
}

// The budget is shared by reference through the whole recursion. On false, `out` keeps the entries
// made so far, so the caller must not take it for the full document.
bool collect_value_paths(const std::string& prefix, const nlohmann::json& value,
                         std::map<std::string, nlohmann::json>& out, std::size_t& budget) {
    // A path is charged before it is built, so no walk makes one past the budget.
    const auto take = [&budget](std::size_t bytes) {
        if (bytes > budget) return false;
        budget -= bytes;
        return true;
    };
    if (value.is_object() && !value.empty()) {
        for (const auto& [key, member] : value.items()) {
            // The 1 pays for the dot, also at the top where none is written. {"a":{"b":1}} costs 2
            // for "a", 3 for "a.b" and 64 for the leaf, 69 in all.
            if (!take(prefix.size() + 1 + key.size())) return false;
            if (!collect_value_paths(prefix.empty() ? key : prefix + "." + key, member, out, budget)) return false;
        }
    } else if (value.is_array() && !value.empty()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            // 21 covers the dot and the 20 digits of the largest 64-bit index, so the charge is
            // never below what the path adds.
            if (!take(prefix.size() + 21)) return false;
            if (!collect_value_paths(prefix + "." + std::to_string(i), value[i], out, budget)) return false;
        }
    } else {
        if (!take(64)) return false;
        out.insert_or_assign(prefix, value);
    }
    return true;
}

nlohmann::json redact_record_fields(const privacy::PrivacyRules& rules, std::string_view path,
                                    const nlohmann::json& value) {
    // Null stays null even under a masked path, so the trail still tells an empty field from a
    // hidden one.
    if (value.is_null()) return value;
    if (privacy::match_mask_path(rules.field_patterns, split_path(path))) return std::string(secrets::kMaskWord);
    nlohmann::json masked = value;
    // Secrets whole first: a value pattern inside one would leave its rest.
    secrets::redact_secret_values_in_json(masked);
    std::vector<std::string> below;
    privacy::redact_value_tree(rules, masked, below);
    return masked;
}

void restore_masked_values(nlohmann::json& corrected, const nlohmann::json& stored) {
    if (corrected.is_string() && corrected.get_ref<const std::string&>() == secrets::kMaskWord) {
        // The mask word brings back the stored value whatever its type, so an object masked as a
        // whole returns whole.
        if (!(stored.is_string() && stored.get_ref<const std::string&>() == secrets::kMaskWord)) corrected = stored;
    } else if (corrected.is_array() && stored.is_array() && corrected.size() == stored.size()) {
        // Elements are paired by index, which has a meaning only when both arrays have the same
        // length.
        for (std::size_t i = 0; i < corrected.size(); ++i) restore_masked_values(corrected[i], stored[i]);
    } else if (corrected.is_object() && stored.is_object()) {
        // Walks the correction's members, so a member the operator removed stays removed: stored
        // {"a":"x","b":"y"} and corrected {"a":"***"} give {"a":"x"}.
        for (auto& [key, member] : corrected.items()) {
            const auto before = stored.find(key);
            if (before != stored.end()) restore_masked_values(member, *before);
        }
    }
}

}  // namespace kelm::pipeline::store
