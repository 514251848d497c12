// Checks of the `ha` section with the lease stores the rest of the
// configuration offers.
#include "config/load/validate_steps.hpp"
#include "core/text.hpp"

namespace kelm::config::validation {
namespace {

ha::LeaseStores lease_stores(const AppConfig& c) {
    return ha::LeaseStores{
        .nats = c.nats && c.nats->enabled,
        .postgres = c.postgres && c.postgres->enabled && !core::is_blank(c.postgres->url),
    };
}

}  // namespace

Result<void> check_ha(const AppConfig& c) {
    if (!c.ha) return {};
    return c.ha->validate(lease_stores(c));
}

Result<ha::LeaseBackend> ha_lease_backend(const AppConfig& c) {
    if (!c.ha) return fail("ha is not enabled");
    return c.ha->check_backend(lease_stores(c));
}

}  // namespace kelm::config::validation
