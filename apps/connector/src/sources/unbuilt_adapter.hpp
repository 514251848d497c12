// The stand-in for a configured source whose client this build does not
// carry: it keeps its place in the adapter list and reports why it reads
// nothing, so the status API shows the source instead of losing it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sources/source_adapter.hpp"

namespace kelm::sources {

// "{kind} adapter is not available in this build".
std::string unbuilt_adapter_error(std::string_view kind);

class UnbuiltAdapter : public SourceAdapter {
public:
    // `kind` is the kind word ("opcua", "modbus", ...), `devices` the ids of
    // the configured devices, endpoints or queries, in file order.
    UnbuiltAdapter(std::string name, std::string kind, std::vector<std::string> devices,
                   std::optional<std::string> schedule = std::nullopt, std::optional<std::string> error = std::nullopt);

    std::string name() const override { return name_; }
    // Fails with the reason, so the start is logged like any failed start.
    Result<void> start() override;
    Result<void> stop() override { return {}; }
    // Nothing to read; the reason stays in the status.
    Result<Records> poll() override { return Records{}; }
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;
    std::optional<std::string> schedule() const override { return schedule_; }

private:
    std::string name_;
    std::string kind_;
    std::vector<std::string> devices_;
    std::optional<std::string> schedule_;
    std::string error_;
};

}  // namespace kelm::sources
