// Search, filters, sort and paging of rows held in memory, for the data
// sources whose rows do not come from the record store. Texts are searched
// and sorted on their Unicode lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::apps::records {

inline constexpr std::uint64_t kMaxExportRows = 20'000;
inline constexpr std::uint64_t kDefaultListPageSize = 25;
inline constexpr std::uint64_t kMaxListPageSize = 1'000;

struct ListSort {
    std::string field;
    std::string dir;
};

struct AppListRequest {
    std::optional<std::string> q;
    // Dotted field path to the expected value.
    nlohmann::json filters = nlohmann::json::object();
    std::optional<ListSort> sort;
    // From 1.
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> page_size;
    // The first 20,000 rows instead of one page.
    bool export_rows = false;
};

struct ListPage {
    std::vector<nlohmann::json> rows;
    // The rows left after search and filters.
    std::uint64_t total = 0;
};

ListPage app_list_sort(std::vector<nlohmann::json>&& rows, const AppListRequest& request);

// The member at each "."-separated step; null at the first non-object or
// missing member.
const nlohmann::json& dotted_path_value(const nlohmann::json& value, std::string_view path);

// Numbers by their JSON text, texts by their lower case, lists and object
// member values throughout; never booleans or null.
bool value_contains_text(const nlohmann::json& value, std::string_view lower_needle);

}  // namespace kelm::apps::records
