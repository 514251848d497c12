// The section checks of the FOCAS adapter.
#include "sources/focas/focas_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::sources::focas {
namespace {

constexpr std::size_t kMaxFocasMacros = 64;

}  // namespace

Result<void> check_focas_section(const FocasConfig& f) {
    for (const auto& d : f.devices) {
        if (d.id.empty()) return fail("FOCAS device id is required");
        if (!d.simulator && core::is_blank(d.host)) {
            return fail(fmt::format("FOCAS device {} needs a host (or simulator: true)", d.id));
        }
        if (std::ranges::find(d.macros, 0U) != d.macros.end()) {
            return fail(fmt::format("FOCAS device {}: macro variable numbers start at 1", d.id));
        }
        if (d.macros.size() > kMaxFocasMacros) {
            return fail(fmt::format("FOCAS device {}: at most 64 macro variables per poll", d.id));
        }
    }
    return {};
}

}  // namespace kelm::sources::focas
