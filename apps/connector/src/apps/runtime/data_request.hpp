// The body of an app data request, its page window and the six-member reply
// every data source answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/records/list_sort.hpp"

namespace kelm::apps::runtime {

struct DataReq {
    // Search, filters (always an object), sort, page and export.
    records::AppListRequest list;
    // What `${input.x}` reads; absent or null is {}.
    nlohmann::json input = nlohmann::json::object();
};

// No bytes: every member absent. Otherwise one JSON object whose members
// have their types; the message says what is wrong.
std::expected<DataReq, std::string> read_data_req(std::string_view body);

struct PageWindow {
    std::uint64_t limit = 25;
    std::uint64_t offset = 0;
};
// An export reads 20,000 rows from the first; a page is 1 to 1,000 rows.
PageWindow page_window(const records::AppListRequest& request);

struct DataPage {
    std::vector<nlohmann::json> rows;
    std::optional<nlohmann::json> record;
    std::optional<nlohmann::json> meta;
    std::uint64_t total = 0;
};

// {meta, page, page_size, record, rows, total}; page and page size come from
// the request alone.
nlohmann::json data_reply(DataPage page, const records::AppListRequest& request);

}  // namespace kelm::apps::runtime
