// Checks of an enabled `adapters.http` section, as the configuration
// validation runs them: every source has an id.
#pragma once

#include "core/error.hpp"
#include "sources/http/http_settings.hpp"

namespace kelm::sources::http {

// The first failure, source by source in file order.
Result<void> check_http_section(const HttpAdapterConfig& h);

}  // namespace kelm::sources::http
