#include "config/url_check.hpp"

namespace kelm::config {
Result<UrlParts> parse_absolute_url(std::string_view) {
    return UrlParts{};
}
}  // namespace kelm::config
