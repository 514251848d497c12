// The section checks of the HTTP adapter.
#include "sources/http/http_checks.hpp"

namespace kelm::sources::http {

Result<void> check_http_section(const HttpAdapterConfig& h) {
    for (const auto& s : h.sources) {
        if (s.id.empty()) return fail("HTTP source id is required");
    }
    return {};
}

}  // namespace kelm::sources::http
