// The members that a version's companion definitions (`Defs`) and a
// promotion bundle share, built into in-memory JSON object values so that the
// written text, which is hashed and signed, depends only on the content: the
// event catalogue, the lookup-table schemas and the lookup rows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "release/event_type.hpp"
#include "release/shared_entries.hpp"

namespace kelm::release {

// One row of a lookup table: its key and its columns (name to value; a
// column named twice keeps the later value). Members outside the two are
// dropped on reading; a test case's rows refuse them (lookup_forms.hpp).
struct LookupRow {
    std::string key;
    std::map<std::string, nlohmann::json> values;
    bool operator==(const LookupRow&) const = default;
};

// The rows a bundle carries for one lookup table, in the table's row order.
struct LookupTableData {
    std::string table;
    std::vector<LookupRow> rows;
    bool operator==(const LookupTableData&) const = default;
};

// Each inserts its member into `object` (a JSON object, or null, which
// becomes one), replacing a member of that name. Elements keep list order;
// every object inside is ordered by key. On an element's error nothing is
// inserted.
Result<void> write_catalogue_member(nlohmann::json& object, const std::vector<release::EventType>& events);
Result<void> write_lookups_member(nlohmann::json& object, const std::vector<release::LookupSchema>& schemas);
// Called only when the bundle carries lookup rows: the member is absent, not
// null or empty, otherwise.
Result<void> write_lookup_data_member(nlohmann::json& object, const std::vector<LookupTableData>& tables);

}  // namespace kelm::release

namespace kelm::core {

template <>
struct RecordInfo<release::LookupRow> {
    using R = release::LookupRow;
    static constexpr std::string_view name = "LookupRow";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("key", &R::key).required(), field("values", &R::values)};
};

template <>
struct RecordInfo<release::LookupTableData> {
    using R = release::LookupTableData;
    static constexpr std::string_view name = "LookupTableData";
    static constexpr bool array_form = true;
    static inline const auto fields =
        FieldList{field("table", &R::table).required(), field("rows", &R::rows).required()};
};

}  // namespace kelm::core
