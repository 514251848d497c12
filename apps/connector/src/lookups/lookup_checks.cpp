/*
 * Holds the rules for table names, column names and entries, and the one place that turns a values
 * map into its stored JSON text. Column names and keys share one plain-text rule with different
 * length limits. A check stops at its first violation and answers it as a message that quotes the
 * refused name or key.
 */
#include "lookups/lookup_checks.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "core/char_cut.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::lookups {
namespace {

constexpr std::size_t kMaxColumnChars = 64;
constexpr std::size_t kMaxKeyChars = 256;
constexpr std::size_t kKeyShownChars = 40;

// Characters (Unicode scalar values) of UTF-8 text: every byte that does not
// continue a sequence starts one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // For "é", bytes C3 A9, C3 counts and A9 has the continuation bits 10, so the result is 1.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    return n;
}

// Below U+0020, or U+007F to U+009F (C2 80 to C2 9F in UTF-8).
bool has_control_char(std::string_view text) {
    return core::first_control_code(text).has_value();
}

bool plain_text_of(std::string_view text, std::size_t max_chars) {
    const std::size_t n = char_count(text);
    // Trimming removes text only at the ends, so an unchanged size means there was no white space
    // there.
    return n >= 1 && n <= max_chars && !has_control_char(text) && core::trim_unicode(text).size() == text.size();
}

bool lower_or_digit(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

}  // namespace

Result<void> check_column_name(std::string_view name) {
    if (plain_text_of(name, kMaxColumnChars)) return {};
    return fail(fmt::format(
        "column name '{}' must be 1-64 characters without surrounding spaces or control characters", name));
}

Result<void> check_lookup_columns(const std::vector<std::string>& columns) {
    if (columns.size() > kMaxLookupColumns) return fail("a table has at most 64 columns");
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (auto ok = check_column_name(columns[i]); !ok) return ok;
        // Comparing each name with those before it is quadratic, but the size check above bounds
        // it to 2016 comparisons for 64 columns.
        for (std::size_t j = 0; j < i; ++j)
            if (columns[j] == columns[i]) return fail(fmt::format("duplicate column '{}'", columns[i]));
    }
    return {};
}

Result<void> check_table_name(std::string_view name) {
    // The empty test comes first because name[0] is read last. Counting bytes is enough here,
    // since a name with a non-ASCII byte is refused anyway.
    bool ok = !name.empty() && name.size() <= 63 && lower_or_digit(static_cast<unsigned char>(name[0]));
    for (std::size_t i = 1; ok && i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        ok = lower_or_digit(b) || b == '_' || b == '-';
    }
    if (ok) return {};
    return fail(fmt::format("table name '{}' must match [a-z0-9][a-z0-9_-]{{0,62}}", name));
}

std::string values_too_large(std::string_view key) {
    return fmt::format("key '{}': the values are larger than 8 KiB", key);
}

Result<void> check_lookup_entry(std::string_view key, const std::map<std::string, nlohmann::json>& values) {
    // The key may be of any length at this point, so the message shows a cut form; the messages
    // further down quote it whole because it has passed the 256 character limit.
    if (!plain_text_of(key, kMaxKeyChars))
        return fail(fmt::format("key '{}' must be 1-256 characters without surrounding spaces or control characters",
                                core::truncate_chars(key, kKeyShownChars)));
    for (const auto& [column, value] : values) {
        if (auto ok = check_column_name(column); !ok) return ok;
        if (!value.is_null() && !value.is_boolean() && !value.is_number() && !value.is_string())
            return fail(fmt::format("key '{}': column '{}' must hold a string, number, boolean or null", key, column));
    }
    // The size is taken from the same text upsert_entries stores, so the limit holds for the
    // stored bytes: 8192 pass, 8193 do not.
    if (values_json_text(values).size() > kMaxLookupValuesBytes) return fail(values_too_large(key));
    return {};
}

std::string values_json_text(const std::map<std::string, nlohmann::json>& values) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [column, value] : values) object[column] = value;
    return core::to_json_text(object);
}

}  // namespace kelm::lookups
