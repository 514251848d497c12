// The forms in which lookup tables leave and re-enter the store: version
// definitions, promotion bundles, the exported layout and test cases. The
// records live in shared_entries.hpp and bundle_members.hpp and are read with
// the record layer (`core::read_json_text`, `core::read_json_value`); this
// header adds the test case's stricter rows and the two written forms.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "release/bundle_members.hpp"
#include "release/shared_entries.hpp"

namespace kelm::release {

// A test case's `lookups`: table name to the rows seeded for the case.
using CaseLookups = std::map<std::string, std::vector<LookupRow>>;

// A test case's rows refuse any member besides `key` and `values`.
Result<CaseLookups> read_case_lookups(std::string_view text);
Result<CaseLookups> read_case_lookups(const nlohmann::json& value);

// The canonical form: members in byte order of their names, all five
// present, columns in list order. What is hashed, signed and exported.
nlohmann::json lookup_schema_canonical(const LookupSchema& schema);
// Compact text with the members in field order (`name`, `kind`,
// `description`, `owner`, `columns`), as stored with a recorded version.
std::string lookup_schema_field_order_text(const LookupSchema& schema);
// Tables as `rows` then `table`, each row `key` then `values`.
nlohmann::json lookup_data_canonical(const std::vector<LookupTableData>& tables);

namespace form_detail {
// A row read under a test case's stricter rule.
struct CaseRow {
    std::string key;
    std::map<std::string, nlohmann::json> values;
};
}  // namespace form_detail

}  // namespace kelm::release

namespace kelm::core {

template <>
struct RecordInfo<release::form_detail::CaseRow> {
    using R = release::form_detail::CaseRow;
    static constexpr std::string_view name = "LookupRow";
    static constexpr bool array_form = true;
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{field("key", &R::key).required(), field("values", &R::values)};
};

}  // namespace kelm::core
