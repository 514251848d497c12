// Streams documents as an agent serves them, for the reader and adapter tests.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kelm::sources::mtconnect::testing {

// One device stream named `device` beside the agent's own, with the given
// members of a component stream ("\"Events\":{...}").
inline std::string streams_doc(std::uint64_t instance, std::uint64_t next, const std::string& component,
                               const std::string& device = "Mill",
                               const std::string& creation = "2024-05-01T10:00:00Z") {
    return fmt::format(
        R"({{"MTConnectStreams":{{"Header":{{"instanceId":{},"nextSequence":{},"creationTime":"{}","schemaVersion":"2.0"}},)"
        R"("Streams":{{"DeviceStream":[{{"name":"Agent","ComponentStream":[{{"Events":{{"Execution":[{{"dataItemId":"agent_exec","value":"READY"}}]}}}}]}},)"
        R"({{"name":"{}","uuid":"m-1","ComponentStream":[{{"component":"Controller",{}}}]}}]}}}}}})",
        instance, next, creation, device, component);
}

}  // namespace kelm::sources::mtconnect::testing
