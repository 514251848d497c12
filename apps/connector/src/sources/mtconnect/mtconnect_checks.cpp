// The section checks of the MTConnect adapter.
#include "sources/mtconnect/mtconnect_checks.hpp"

namespace kelm::sources::mtconnect {

Result<void> check_mtconnect_section(const MtConnectConfig& m) {
    for (const auto& d : m.devices) {
        if (d.id.empty()) return fail("MTConnect device id is required");
    }
    return {};
}

}  // namespace kelm::sources::mtconnect
