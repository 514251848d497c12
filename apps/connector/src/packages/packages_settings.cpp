/*
 * Holds the packages section for the whole process and checks the catalogue address. Readers share
 * the lock and writers take it alone; the address check uses only its argument, so callers pass in
 * the setting themselves.
 */
#include "packages/packages_settings.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/text.hpp"
#include "net/url_check.hpp"

namespace kelm::packages {
namespace {

struct PackagesSettingsSlot {
    std::shared_mutex mutex;
    std::optional<release::PackagesConfig> settings;
};

// Built on first use, which C++ makes safe across threads and independent of the order of static
// initialisation.
PackagesSettingsSlot& packages_settings_slot() {
    static PackagesSettingsSlot slot;
    return slot;
}

}  // namespace

release::PackagesConfig packages_settings() {
    auto& slot = packages_settings_slot();
    std::shared_lock lock(slot.mutex);
    // The copy is made before the lock is released.
    return slot.settings.value_or(release::PackagesConfig{});
}

void set_packages_settings(release::PackagesConfig settings) {
    auto& slot = packages_settings_slot();
    std::unique_lock lock(slot.mutex);
    slot.settings = std::move(settings);
}

std::expected<std::string, PackageError> catalogue_base_url(std::string_view catalogue_url) {
    const std::string_view text = core::trim_unicode(catalogue_url);
    if (text.empty())
        return std::unexpected(PackageError::catalogue_unavailable(
            "no catalogue is configured (packages.catalogue_url is empty): install from a file"));
    auto url = net::parse_absolute_url(text);
    if (!url) return std::unexpected(PackageError::catalogue_unavailable("packages.catalogue_url: " + url.error().message));
    // The URL is parsed only as a check; the trimmed text is returned as written.
    return std::string(text);
}

}  // namespace kelm::packages
