// A configured source kind without its client in this build.
#include "sources/unbuilt_adapter.hpp"

#include <fmt/format.h>

namespace kelm::sources {

std::string unbuilt_adapter_error(std::string_view kind) {
    return fmt::format("{} adapter is not available in this build", kind);
}

// The fallback text is built from kind_ and not from the parameter `kind`, which has been moved
// from by then. That works because the class declares kind_ ahead of error_, and members are
// initialised in declaration order. A given `error` wins, even an empty one.
UnbuiltAdapter::UnbuiltAdapter(std::string name, std::string kind, std::vector<std::string> devices,
                               std::optional<std::string> schedule, std::optional<std::string> error)
    : name_(std::move(name)),
      kind_(std::move(kind)),
      devices_(std::move(devices)),
      schedule_(std::move(schedule)),
      error_(error ? std::move(*error) : unbuilt_adapter_error(kind_)) {}

Result<void> UnbuiltAdapter::start() {
    return fail(error_);
}

AdapterDescriptor UnbuiltAdapter::descriptor() const {
    AdapterDescriptor d;
    d.source = kind_;
    d.id = name_;
    d.connected = false;
    d.last_error = error_;
    return d;
}

// One entry per configured id, in the order given, each carrying the adapter's own kind and
// reason; an empty id list gives an empty result.
std::vector<DeviceDescriptor> UnbuiltAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    out.reserve(devices_.size());
    for (const auto& id : devices_) {
        DeviceDescriptor d;
        d.source = kind_;
        d.id = id;
        d.connected = false;
        d.last_error = error_;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kelm::sources
