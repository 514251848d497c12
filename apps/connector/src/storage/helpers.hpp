// Small stateless helpers other areas call: blank-text and message helpers,
// lookup-table column names, the push queue's opening
// counts and the variable names in "var:" references.
#pragma once

#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

struct sqlite3;

namespace kelm::storage {

// The text when it holds a character that is not Unicode white space
// (unchanged, not trimmed); nothing for an absent or blank text.
std::optional<std::string> non_blank(std::optional<std::string> text);

// " (text)" for a present text, nothing otherwise.
std::optional<std::string> paren_detail(std::optional<std::string_view> text);

// The configuration check's error for an enabled `adapters.pi` section.
Error pi_feature_missing();

inline constexpr std::size_t kMaxColumnNameChars = 64;

// A lookup-table column name: 1 to 64 characters (Unicode scalar values),
// no control characters, no white space at either end.
Result<void> check_column_name(std::string_view name);

// The push queue's figures when it opens: rows with `pending` = 0, rows with
// `pending` = 1, and the sum of `len`.
struct PushQueueCounts {
    std::int64_t not_pending = 0;
    std::int64_t pending = 0;
    std::int64_t total_len = 0;
    bool operator==(const PushQueueCounts&) const = default;
};
Result<PushQueueCounts> count_push_queue_rows(sqlite3* db);
// The number of rows of `push_dead`.
Result<std::int64_t> count_push_dead_rows(sqlite3* db);

// True when the trimmed text is "var:" followed by a valid identifier (white
// space allowed around it).
bool is_var_reference(std::string_view text);
// The identifier of a text `is_var_reference` accepts.
std::string var_reference_name(std::string_view text);

// The variable names referenced by the texts, in order, repeats kept; texts
// that are not "var:" references are skipped. Lazy: each text is read as the
// result is consumed.
template <std::ranges::input_range Texts>
auto var_names_of(Texts&& texts) {
    return std::views::all(std::forward<Texts>(texts)) |
           std::views::filter([](std::string_view text) { return is_var_reference(text); }) |
           std::views::transform([](std::string_view text) { return var_reference_name(text); });
}

}  // namespace kelm::storage
