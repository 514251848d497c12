/*
 * Checks a lookup node's settings rule by rule and returns the message of the first rule broken.
 * `check_lookup_node` judges the table name, key and record paths itself and leaves the default
 * values to `check_defaults` at the end, so that part can rely on `set` having passed.
 */
#include "nodes/lookup/lookup_node_check.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/setting_checks.hpp"

namespace kelm::pipeline::nodes::lookup {

namespace {

constexpr std::size_t kMaxTableNameBytes = 63;

// The empty test must come before `front()`, which needs at least one character. "0-rates_v2"
// passes; "_outlets" does not, because the first character must be a letter or digit.
bool table_name(std::string_view name) {
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.empty() || name.size() > kMaxTableNameBytes || !lower_or_digit(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

// `default` and `on_missing: default` must come together; either one alone is refused. An empty
// `default` object is enough when `set` copies nothing.
Result<void> check_defaults(const LookupNodeSpec& spec) {
    const bool default_missing = spec.on_missing == LookupOnMissing::use_default;
    if (!default_missing) {
        if (spec.default_values) return fail("`default` only applies with `on_missing: default`");
        return {};
    }
    if (!spec.default_values) return fail("`on_missing: default` needs a `default` object");
    for (const auto& [column, value] : *spec.default_values) {
        if (!(value.is_null() || value.is_boolean() || value.is_number() || value.is_string()))
            return fail(fmt::format("`default`: column '{}' must hold a string, number, boolean or null", column));
    }
    // Ensures that `process` finds each copied column when the defaults stand in for an entry.
    if (spec.set) {
        for (const auto& [target, column] : *spec.set) {
            // The node copies the column as written, blanks and all.
            if (!spec.default_values->contains(column))
                return fail(fmt::format("`default` has no value for column '{}' that `set` copies", column));
        }
    }
    return {};
}

}  // namespace

Result<void> check_lookup_node(const LookupNodeSpec& spec) {
    if (!table_name(spec.table))
        return fail(fmt::format("`table` '{}' is not a lookup table name (lower-case letters, digits, '_' and '-')",
                                spec.table));
    // Parsing comes first, so an unterminated `${` gets its own message. An empty key parses and
    // is caught by the blank test.
    if (auto key = model::parse_template_setting("key", spec.key); !key) return fail(std::move(key.error()));
    if (core::is_blank(spec.key)) return fail("`key` is required, e.g. `${outlet_code}`");
    // An empty `set` counts as not given. An empty `into` counts as given and is refused by the
    // path check below.
    if ((!spec.set || spec.set->empty()) && !spec.into)
        return fail(
            "give `set` (record path -> table column) and/or `into` (path for the whole entry): the node would "
            "change nothing");
    if (spec.set) {
        for (const auto& [target, column] : *spec.set) {
            if (auto r = model::check_written_path("`set` target ", target); !r) return r;
            if (core::is_blank(column)) return fail(fmt::format("`set`: the column for '{}' is empty", target));
        }
    }
    if (spec.into)
        if (auto r = model::check_written_path("`into` ", *spec.into); !r) return r;
    return check_defaults(spec);
}

}  // namespace kelm::pipeline::nodes::lookup
