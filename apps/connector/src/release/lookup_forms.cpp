/*
 * Reads a test case's lookups as CaseRow, whose record refuses unknown members, then moves the
 * rows into the ordinary LookupRow so that callers never handle the strict type. The canonical
 * writers go through a JSON value, whose objects sort their members; the field-order writer makes
 * text straight from the record and so keeps the order of its fields.
 */
#include "release/lookup_forms.hpp"

#include <utility>

namespace kelm::release {
namespace {

using CaseRows = std::map<std::string, std::vector<form_detail::CaseRow>>;

CaseLookups to_case_lookups(CaseRows read) {
    CaseLookups out;
    for (auto& [table, rows] : read) {
        // Indexing creates the entry even when the table has no rows, so `"parks":[]` stays in the
        // result as an empty list.
        auto& target = out[table];
        target.reserve(rows.size());
        for (auto& row : rows) target.push_back(LookupRow{std::move(row.key), std::move(row.values)});
    }
    return out;
}

}  // namespace

Result<CaseLookups> read_case_lookups(std::string_view text) {
    auto read = core::read_json_text<CaseRows>(text);
    if (!read) return fail(std::move(read.error()));
    return to_case_lookups(std::move(*read));
}

Result<CaseLookups> read_case_lookups(const nlohmann::json& value) {
    auto read = core::read_json_value<CaseRows>(value);
    if (!read) return fail(std::move(read.error()));
    return to_case_lookups(std::move(*read));
}

nlohmann::json lookup_schema_canonical(const LookupSchema& schema) {
    return core::to_json_value(schema);
}

std::string lookup_schema_field_order_text(const LookupSchema& schema) {
    return core::write_json_text(schema);
}

nlohmann::json lookup_data_canonical(const std::vector<LookupTableData>& tables) {
    return core::to_json_value(tables);
}

}  // namespace kelm::release
