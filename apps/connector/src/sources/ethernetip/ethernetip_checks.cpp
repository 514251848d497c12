// The section checks of the EtherNet/IP adapter.
#include "sources/ethernetip/ethernetip_checks.hpp"

#include <fmt/format.h>

namespace kelm::sources::ethernetip {

Result<void> check_ethernetip_section(const EthernetIpAdapterConfig& e) {
    if (e.devices.empty()) return fail("At least one EtherNet/IP device required when enabled");
    for (const auto& d : e.devices) {
        if (d.id.empty()) return fail("EtherNet/IP device id is required");
        if (d.host.empty()) return fail(fmt::format("EtherNet/IP device {} missing host", d.id));
        if (d.tags.empty()) return fail(fmt::format("EtherNet/IP device {} has no tags", d.id));
        for (const auto& t : d.tags) {
            if (t.name.empty()) return fail("EtherNet/IP tag name is required");
            if (t.alias.empty()) return fail("EtherNet/IP tag alias is required");
        }
    }
    return {};
}

}  // namespace kelm::sources::ethernetip
