// The line-assurance and traceability routes: job lists, lots and lot
// recalls (JSON, CSV, printable HTML), the line board, the shift and day
// report, scan intake, the recent scans and the assurance status. The work
// behind them is the assurance engine's; these read the request and choose
// the reply form.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace kelm::api::routes {

// "json" when absent or blank; else one of `accepted` exactly, or the 400
// reply "format must be " and the accepted names.
std::expected<std::string, http::Response> parse_report_format(const std::optional<std::string>& format,
                                                               std::initializer_list<std::string_view> accepted);

// ASCII letters, digits and '-' kept, every other character one '_';
// the empty text gives "all".
std::string safe_file_stem(std::string_view text);

class RouteMount;
void mount_assurance_routes(RouteMount& mount);

}  // namespace kelm::api::routes
