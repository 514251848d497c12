// Line assurance as a data source of apps: five views (board, jobs, recall,
// lots, report) over the same reads the routes use, shaped as rows for
// tables and one record for summary components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assurance/engine/assurance_api.hpp"

namespace kelm::assurance {

struct DataSourceAnswer {
    std::vector<nlohmann::json> rows;
    std::optional<nlohmann::json> record;
};

// A string as given, a number as the JSON writer prints it, a boolean as
// "true"/"false"; anything else, or a text blank after trimming, is none.
std::optional<std::string> app_arg_text(const nlohmann::json& args, std::string_view key);

// Arguments that are not an object count as an empty one.
boost::asio::awaitable<AssuranceResult<DataSourceAnswer>> assurance_data_source(const AssuranceApi& api,
                                                                                std::string view,
                                                                                nlohmann::json args);

}  // namespace kelm::assurance
