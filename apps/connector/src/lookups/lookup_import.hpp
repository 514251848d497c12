// What a CSV import reports, and how it applies a file to a table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "release/shared_entries.hpp"

namespace kelm::lookups {

// `merge` adds and updates what the file carries and keeps the rest;
// `replace` makes the table's entries equal to the file.
enum class LookupImportMode : std::uint8_t { merge, replace };

using LookupImportError = release::ImportLineError;

struct LookupImportReport {
    bool ok = false;
    bool dry_run = false;
    LookupImportMode mode = LookupImportMode::merge;
    std::uint64_t rows = 0;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::uint64_t deleted = 0;
    std::vector<std::string> columns;
    std::vector<LookupImportError> errors;
    bool operator==(const LookupImportReport&) const = default;
};

}  // namespace kelm::lookups

namespace kelm::core {

template <>
struct EnumInfo<lookups::LookupImportMode> {
    static constexpr std::string_view name = "LookupImportMode";
    static constexpr std::array words = {word(lookups::LookupImportMode::merge, "merge"),
                                         word(lookups::LookupImportMode::replace, "replace")};
};

template <>
struct RecordInfo<lookups::LookupImportReport> {
    using C = lookups::LookupImportReport;
    static constexpr std::string_view name = "LookupImportReport";
    static inline const auto fields =
        FieldList{field("ok", &C::ok),           field("dry_run", &C::dry_run), field("mode", &C::mode),
                   field("rows", &C::rows),       field("created", &C::created), field("updated", &C::updated),
                   field("deleted", &C::deleted), field("columns", &C::columns), field("errors", &C::errors)};
};

}  // namespace kelm::core
