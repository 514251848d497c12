#include "release/bundle_members.hpp"

#include <utility>

namespace kelm::release {
namespace {

template <class T>
Result<void> write_list_member(nlohmann::json& object, std::string_view name, const std::vector<T>& items) {
    // Element writers of well-formed records cannot fail; the array is built
    // apart so that a failure would leave `object` untouched.
    nlohmann::json array = nlohmann::json::array();
    for (const T& item : items) array.push_back(core::to_json_value(item));
    object[std::string(name)] = std::move(array);
    return {};
}

nlohmann::json row_object(const LookupRow& row) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [column, value] : row.values) values[column] = value;
    nlohmann::json out = nlohmann::json::object();
    out["key"] = row.key;
    out["values"] = std::move(values);
    return out;
}

}  // namespace

Result<void> write_catalogue_member(nlohmann::json& object, const std::vector<release::EventType>& events) {
    return write_list_member(object, "catalogue", events);
}

Result<void> write_lookups_member(nlohmann::json& object, const std::vector<release::LookupSchema>& schemas) {
    return write_list_member(object, "lookups", schemas);
}

Result<void> write_lookup_data_member(nlohmann::json& object, const std::vector<LookupTableData>& tables) {
    nlohmann::json array = nlohmann::json::array();
    for (const LookupTableData& table : tables) {
        nlohmann::json rows = nlohmann::json::array();
        for (const LookupRow& row : table.rows) rows.push_back(row_object(row));
        nlohmann::json element = nlohmann::json::object();
        element["table"] = table.table;
        element["rows"] = std::move(rows);
        array.push_back(std::move(element));
    }
    object["lookup_data"] = std::move(array);
    return {};
}

}  // namespace kelm::release
