// The pages and navigation step of the definition walk. Pages, layouts and
// components have checks of their own; until they run here, every page is
// still reachable as a target through `page_target_exists`, which reads
// the pages' paths directly.
#include <nlohmann/json.hpp>

#include "apps/validate.hpp"

namespace kelm::apps {

void validate_app_pages(ValidationContext&, const nlohmann::json&) {}

}  // namespace kelm::apps
