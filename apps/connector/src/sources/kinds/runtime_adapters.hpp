// The adapters of run-time sources whose kinds poll a device or endpoint
// ("modbus", "http", "ethernetip"), named "rt:<kind>:<id>". The connector builds the other
// kinds itself.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "sources/kinds/runtime_source.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::kinds {

// Null when the source's kind is not one of these. Each connects only to addresses its host check accepts
// (`allow_private` as `connector.allow_private_sources`), looked at again at every connection: the name is resolved
// afresh each time, so an answer that changed since the source was added is checked too.
Result<std::unique_ptr<SourceAdapter>> build_runtime_adapter(const RuntimeSource& source, bool allow_private);

}  // namespace kelm::sources::kinds
