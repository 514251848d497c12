/*
 * Leaves the syntax check to Boost.URL's absolute-URI grammar, which admits no fragment, and
 * lower-cases the scheme.
 */
#include "config/url_check.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace kelm::config {

Result<std::string> absolute_url_scheme(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail(parsed.error().message());
    return core::ascii_lower(parsed->scheme());
}

}  // namespace kelm::config
