#include "pipeline/model/redact.hpp"

#include <optional>

#include "privacy/masking.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::model {

std::string redact(std::string_view text) {
    // The rules are taken once, so a replacement meanwhile does not change
    // what this call masks with.
    const auto rules = privacy::privacy_rules();
    const std::optional<std::string> scrubbed = secrets::secret_registry().scrub(text);
    const std::string_view after_secrets = scrubbed ? std::string_view(*scrubbed) : text;
    if (auto masked = privacy::mask_text(*rules, after_secrets)) return std::move(*masked);
    if (scrubbed) return *scrubbed;
    return std::string(text);
}

}  // namespace kelm::pipeline::model
