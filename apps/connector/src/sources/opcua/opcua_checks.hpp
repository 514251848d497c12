// Checks of an enabled `adapters.opcua` section, as the configuration
// validation runs them: at least one endpoint, each with an id, a URL and
// nodes, then every endpoint rule (security, credentials, node ids) and the
// uniqueness of the ids.
#pragma once

#include "core/error.hpp"
#include "sources/opcua/opcua_settings.hpp"

namespace kelm::sources::opcua {

// The first failure: the presence rules of every endpoint come before the
// endpoint checks.
Result<void> check_opcua_section(const OpcuaAdapterConfig& o);

}  // namespace kelm::sources::opcua
